// The language's string: a length byte and up to Max characters. Assignments and
// concatenations cut at the maximum, as the door's fields and texts expect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pc {

template <size_t Max>
class PString {
    static_assert(Max >= 1 && Max <= 255);

  public:
    constexpr PString() = default;
    PString(const char* s) { Assign(std::string_view(s)); }  // NOLINT: texts convert freely
    PString(std::string_view s) { Assign(s); }               // NOLINT
    PString(const std::string& s) { Assign(s); }             // NOLINT
    template <size_t N>
    PString(const PString<N>& o) {  // NOLINT
        Assign(o.view());
    }
    // Copies carry the characters only: texts are copied on every hop of the output path.
    PString(const PString& o) : len_(o.len_) { std::memcpy(data_, o.data_, len_); }
    PString& operator=(const PString& o) {
        len_ = o.len_;
        std::memmove(data_, o.data_, len_);
        return *this;
    }

    void Assign(std::string_view s) {
        len_ = uint8_t(std::min(s.size(), Max));
        std::memcpy(data_, s.data(), len_);
    }

    size_t size() const { return len_; }
    size_t length() const { return len_; }
    bool empty() const { return len_ == 0; }
    static constexpr size_t capacity() { return Max; }
    char& operator[](size_t i) { return data_[i]; }
    char operator[](size_t i) const { return data_[i]; }
    const char* data() const { return data_; }
    std::string_view view() const { return {data_, len_}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }  // NOLINT
    char back() const { return data_[len_ - 1]; }

    PString& operator+=(std::string_view s) {
        size_t n = std::min(s.size(), Max - len_);
        std::memcpy(data_ + len_, s.data(), n);
        len_ = uint8_t(len_ + n);
        return *this;
    }
    PString& operator+=(char c) {
        if (len_ < Max) data_[len_++] = c;
        return *this;
    }
    void Truncate(size_t n) {
        if (n < len_) len_ = uint8_t(n);
    }
    size_t find(std::string_view s, size_t from = 0) const { return view().find(s, from); }
    size_t find(char c, size_t from = 0) const { return view().find(c, from); }

    friend bool operator==(const PString& a, std::string_view b) { return a.view() == b; }

  private:
    uint8_t len_ = 0;
    char data_[Max];  // only the first len_ are ever read
};

template <size_t A>
PString<255> operator+(const PString<A>& a, std::string_view b) {
    PString<255> r(a);
    r += b;
    return r;
}

}  // namespace pc

using PStr = pc::PString<255>;
