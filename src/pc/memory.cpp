#include "pc/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace pc {

Memory::Memory() : bytes_(static_cast<uint8_t*>(std::calloc(kSize, 1))) {
    if (!bytes_) throw std::bad_alloc();
}

void Memory::Free::operator()(uint8_t* p) const {
    std::free(p);
}

void Memory::Read(FarPtr p, void* dst, size_t n) const {
    auto* d = static_cast<uint8_t*>(dst);
    uint32_t a = p.Linear();
    // Two bytes at 1000:FFFF fail the offset test: the second is at 1000:0000, not linear 20000h.
    if (a + n <= kSize && uint32_t(p.off) + n <= 0x10000) {
        std::memcpy(d, bytes_.get() + a, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) d[i] = Byte(p + uint16_t(i));
}

void Memory::Write(FarPtr p, const void* src, size_t n) {
    auto* s = static_cast<const uint8_t*>(src);
    uint32_t a = p.Linear();
    if (a + n <= kSize && uint32_t(p.off) + n <= 0x10000) {
        std::memcpy(bytes_.get() + a, s, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) SetByte(p + uint16_t(i), s[i]);
}

std::string Memory::ReadAsciiz(FarPtr p, size_t max) const {
    // Most strings lie within their segment and below the top of memory: found whole there.
    const size_t span = std::min<size_t>(
        {max, size_t(0x10000 - p.off), size_t(kSize - (p.Linear() & (kSize - 1)))});
    const uint8_t* at = At(p);
    if (const void* end = std::memchr(at, 0, span))
        return std::string(reinterpret_cast<const char*>(at),
                           size_t(static_cast<const uint8_t*>(end) - at));
    std::string s;
    for (size_t i = 0; i < max; ++i) {
        uint8_t c = Byte(p + uint16_t(i));
        if (c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

// Needs room for s.size() + 1 bytes; the zero's offset wraps too.
void Memory::WriteAsciiz(FarPtr p, std::string_view s) {
    Write(p, s.data(), s.size());
    SetByte(p + uint16_t(s.size()), 0);
}

}  // namespace pc
