// The sysop's terminal speaks in bytes: characters, control codes, escape sequences for the
// grey keys and the function keys, UTF-8. The PC's keyboard speaks in keys: a BIOS scan code
// and character, with the shift keys held at the time. KeyDecoder turns the one into the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pc::host {

// The shift keys as the BIOS keeps them in its flag byte at 0040:0017. A terminal never says
// which Shift was held, so Shift is always the left one.
inline constexpr uint8_t kShiftKey = 0x02;
inline constexpr uint8_t kCtrlKey = 0x04;
inline constexpr uint8_t kAltKey = 0x08;
inline constexpr uint8_t kModifierKeys = kShiftKey | kCtrlKey | kAltKey;

// A key as an enhanced keyboard's BIOS returns it through INT 16h function 10h: the grey keys
// (arrows, Home, Ins and the rest of that block) carry 0xE0 as their character.
struct Key {
    uint8_t scan = 0;
    uint8_t ascii = 0;
    uint8_t modifiers = 0;  // kShiftKey | kCtrlKey | kAltKey

    constexpr uint16_t Bios() const { return uint16_t((scan << 8) | ascii); }
    friend constexpr bool operator==(const Key&, const Key&) = default;
};

// Fed one byte at a time, keeping its place between calls. It understands what xterm and the
// Linux console send: CSI and SS3 sequences with xterm's modifier parameter, the Linux
// console's ESC [ [ A..E, Alt as an ESC before the key, control codes as Ctrl+letters, and
// UTF-8 for the characters that code page 437 has. Anything else is dropped, byte by byte or
// sequence by sequence, and the decoder carries on with what follows.
//
// ESC is both the Esc key and the start of every sequence. The terminal sends a sequence in
// one burst, so an ESC with nothing after it for kEscWaitNs is the Esc key. Time moves only
// through Tick: the caller calls it when the input has gone quiet, so bytes that waited in a
// queue while the program was busy are still read as the burst they were.
class KeyDecoder {
  public:
    static constexpr int64_t kEscWaitNs = 40'000'000;
    // A sequence longer than this is no key: it is dropped up to its final byte.
    static constexpr size_t kMaxSequence = 16;

    explicit KeyDecoder(std::function<void(const Key&)> on_key) : on_key_(std::move(on_key)) {}

    void Feed(uint8_t byte, int64_t now_ns);
    void Feed(std::string_view bytes, int64_t now_ns);
    // Nothing more has arrived up to now: what is held past its wait is settled (an ESC
    // becomes Esc, an unfinished sequence goes).
    void Tick(int64_t now_ns);
    // When Tick next has something to settle; empty while nothing is held.
    std::optional<int64_t> Deadline() const;
    // Forgets anything held (the terminal was given to another program).
    void Reset();

  private:
    enum class State : uint8_t { kGround, kEsc, kSequence, kLinuxFunction, kSkip, kUtf8 };
    static constexpr size_t kMaxParams = 4;

    void Ground(uint8_t byte);
    void AfterEsc(uint8_t byte);
    void InSequence(uint8_t byte);
    void InLinuxFunction(uint8_t byte);
    void InSkip(uint8_t byte);
    void InUtf8(uint8_t byte);
    void Finish(uint8_t final_byte);
    void StartSequence(uint8_t introducer);
    void Emit(Key key) { on_key_(key); }

    std::function<void(const Key&)> on_key_;
    State state_ = State::kGround;
    int64_t deadline_ns_ = 0;
    // The sequence being read: '[' (CSI) or 'O' (SS3), its length from the ESC, its numbers.
    uint8_t introducer_ = 0;
    size_t length_ = 0;
    uint16_t params_[kMaxParams] = {};
    size_t param_count_ = 0;
    bool malformed_ = false;  // private markers, intermediates, too many or too large numbers
    // The UTF-8 character being read.
    uint32_t code_point_ = 0;
    uint32_t min_code_point_ = 0;
    int continuation_left_ = 0;
};

}  // namespace pc::host
