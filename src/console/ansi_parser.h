// The byte parser of the local ANSI emulation: a state machine fed one byte at a time that
// keeps its place between calls. What it recognises goes out through a table of operations;
// what they do is the layer behind it (the local screen, or a test's record of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// ESC "[", up to five parameters and a final byte.
struct AnsiSequence {
    static constexpr int kMaxParams = 5;

    uint8_t final = 0;
    uint8_t count = 1;  // the parameters read, 1..5 (one more than the ";" seen)
    int16_t value[kMaxParams] = {};
    // No valid digits: empty, or too big for a signed 16-bit number. Its value is 1.
    bool omitted[kMaxParams] = {};
    // The sequence's bytes as they came, ESC first; bytes beyond the tenth are not kept.
    const uint8_t* raw = nullptr;
    uint8_t raw_len = 0;
};

// The parser's table of operations.
class AnsiOps {
  public:
    // Bytes of the ground state other than ESC, LF, FF and BEL, in runs as they came.
    virtual void Text(const uint8_t* p, size_t n) = 0;
    // LF, FF or BEL in the ground state.
    virtual void Control(uint8_t c) = 0;
    virtual void Sequence(const AnsiSequence& s) = 0;
    // A sequence broken off (ESC and no "[", an empty parameter, a sixth parameter): its bytes
    // as they came, up to ten, the one that broke it last.
    virtual void Abandoned(const uint8_t* p, size_t n) = 0;

  protected:
    ~AnsiOps() = default;
};

class AnsiParser {
  public:
    static constexpr int kMaxPending = 10;
    static constexpr int kMaxDigits = 5;

    explicit AnsiParser(AnsiOps& ops) : ops_(&ops) {}

    // Feeds every byte, in order; a sequence may span calls.
    void Push(const uint8_t* p, size_t n);
    void Push(std::string_view bytes) {
        Push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Forgets the sequence being read.
    void Reset();
    bool InGround() const { return state_ == kGround; }

  private:
    enum State : uint8_t { kGround, kEscape, kBracket, kSeparator, kNumber };

    void Feed(uint8_t c);
    void Abandon();
    void Finish(uint8_t final);

    AnsiOps* ops_;
    State state_ = kGround;
    uint8_t pending_[kMaxPending] = {};
    uint8_t pending_len_ = 0;
    char digits_[AnsiSequence::kMaxParams][kMaxDigits] = {};
    uint8_t digit_count_[AnsiSequence::kMaxParams] = {};
    uint8_t param_index_ = 1;  // 1..5
};
