#include "pc/host/key_decoder.h"

#include <algorithm>
#include <array>
#include <utility>

#include "pc/host/console.h"

namespace pc::host {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kGrey = 0xE0;  // the character of a grey key through INT 16h 10h

// Scan codes of the printable characters on a US keyboard; the shifted character shares the
// key's code.
constexpr std::array<uint8_t, 128> MakeScanTable() {
    std::array<uint8_t, 128> t{};
    auto row = [&t](std::string_view plain, std::string_view shifted, uint8_t first) {
        for (size_t i = 0; i < plain.size(); ++i) {
            t[uint8_t(plain[i])] = uint8_t(first + i);
            t[uint8_t(shifted[i])] = uint8_t(first + i);
        }
    };
    row("1234567890-=", "!@#$%^&*()_+", 0x02);
    row("qwertyuiop[]", "QWERTYUIOP{}", 0x10);
    row("asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E);
    row("\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B);
    t[' '] = 0x39;
    return t;
}

constexpr std::array<uint8_t, 128> kScanOf = MakeScanTable();

constexpr Key kEnter{0x1C, 0x0D, 0};
constexpr Key kBackspace{0x0E, 0x08, 0};
constexpr Key kTab{0x0F, 0x09, 0};
constexpr Key kEscKey{0x01, 0x1B, 0};

// The keys that terminals send as sequences. A grey key has one code for plain and Shift (the
// flag byte tells them apart), one for Ctrl and one for Alt; a function key has four.
// clang-format off
enum Named : uint8_t {
    kUp, kDown, kRight, kLeft, kHome, kEnd, kPgUp, kPgDn, kIns, kDel,
    kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
    kNamedCount
};
// clang-format on

struct NamedCodes {
    uint8_t plain, shift, ctrl, alt;
    bool grey;
};

constexpr std::array<NamedCodes, kNamedCount> MakeNamedTable() {
    std::array<NamedCodes, kNamedCount> t{};
    t[kUp] = {0x48, 0x48, 0x8D, 0x98, true};
    t[kDown] = {0x50, 0x50, 0x91, 0xA0, true};
    t[kRight] = {0x4D, 0x4D, 0x74, 0x9D, true};
    t[kLeft] = {0x4B, 0x4B, 0x73, 0x9B, true};
    t[kHome] = {0x47, 0x47, 0x77, 0x97, true};
    t[kEnd] = {0x4F, 0x4F, 0x75, 0x9F, true};
    t[kPgUp] = {0x49, 0x49, 0x84, 0x99, true};
    t[kPgDn] = {0x51, 0x51, 0x76, 0xA1, true};
    t[kIns] = {0x52, 0x52, 0x92, 0xA2, true};
    t[kDel] = {0x53, 0x53, 0x93, 0xA3, true};
    for (int i = 0; i < 10; ++i)
        t[kF1 + i] = {uint8_t(0x3B + i), uint8_t(0x54 + i), uint8_t(0x5E + i), uint8_t(0x68 + i),
                      false};
    t[kF11] = {0x85, 0x87, 0x89, 0x8B, false};
    t[kF12] = {0x86, 0x88, 0x8A, 0x8C, false};
    return t;
}

constexpr std::array<NamedCodes, kNamedCount> kNamed = MakeNamedTable();

// The BIOS gives one code for a key with several shift keys held: Alt before Ctrl before
// Shift.
Key NamedKey(Named k, uint8_t modifiers) {
    const NamedCodes& c = kNamed[k];
    if (modifiers & kAltKey) return {c.alt, 0, modifiers};
    uint8_t ascii = c.grey ? kGrey : 0;
    if (modifiers & kCtrlKey) return {c.ctrl, ascii, modifiers};
    if (modifiers & kShiftKey) return {c.shift, ascii, modifiers};
    return {c.plain, ascii, modifiers};
}

// xterm's modifier parameter: 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8); Meta is the Alt key on
// most keyboards. Absent or 1 is no modifier; anything past 16 is no key.
std::optional<uint8_t> Modifiers(uint16_t param) {
    if (param <= 1) return uint8_t(0);
    if (param > 16) return std::nullopt;
    unsigned bits = param - 1u;
    uint8_t m = 0;
    if (bits & 1) m |= kShiftKey;
    if (bits & (2 | 8)) m |= kAltKey;
    if (bits & 4) m |= kCtrlKey;
    return m;
}

// The final letters of CSI and SS3 keys.
std::optional<Named> FromLetter(uint8_t final_byte) {
    static constexpr std::pair<char, Named> kLetters[] = {
        {'A', kUp},  {'B', kDown}, {'C', kRight}, {'D', kLeft}, {'H', kHome},
        {'F', kEnd}, {'P', kF1},   {'Q', kF2},    {'R', kF3},   {'S', kF4},
    };
    for (auto [letter, key] : kLetters)
        if (final_byte == uint8_t(letter)) return key;
    return std::nullopt;
}

// ESC [ n ~: the editing keys (1/7 Home and 4/8 End from the Linux console and rxvt) and the
// function keys, whose numbers skip 16 and 22.
std::optional<Named> FromTilde(uint16_t n) {
    static constexpr Named kNone = kNamedCount;
    static constexpr Named kByNumber[] = {
        kNone, kHome, kIns, kDel,  kEnd, kPgUp, kPgDn, kHome, kEnd, kNone, kNone, kF1,  kF2,
        kF3,   kF4,   kF5,  kNone, kF6,  kF7,   kF8,   kF9,   kF10, kNone, kF11,  kF12,
    };
    if (n >= std::size(kByNumber) || kByNumber[n] == kNone) return std::nullopt;
    return kByNumber[n];
}

// A key of one byte, as typed without Alt.
std::optional<Key> SingleByte(uint8_t b) {
    switch (b) {
        case 0x0D:
        case 0x0A:
            return kEnter;
        case 0x08:
        case 0x7F:
            return kBackspace;
        case 0x09:
            return kTab;
        case 0x00:
            return Key{0x03, 0x00, kCtrlKey};  // Ctrl+@ is Ctrl+2
        case 0x1C:
            return Key{0x2B, 0x1C, kCtrlKey};  // Ctrl+backslash
        case 0x1D:
            return Key{0x1B, 0x1D, kCtrlKey};  // Ctrl+]
        case 0x1E:
            return Key{0x07, 0x1E, kCtrlKey};  // Ctrl+^ is Ctrl+6
        case 0x1F:
            return Key{0x0C, 0x1F, kCtrlKey};  // Ctrl+_ is Ctrl+minus
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1A) return Key{kScanOf['a' + b - 1], b, kCtrlKey};
    if (b >= 0x20 && b < 0x7F) return Key{kScanOf[b], b, 0};
    return std::nullopt;
}

// ESC before a key is Alt held with it. The BIOS gives Alt+character keys no character, and
// the digit row codes of their own.
std::optional<Key> AltKey(uint8_t b) {
    switch (b) {
        case 0x0D:
        case 0x0A:
            return Key{0x1C, 0, kAltKey};
        case 0x08:
        case 0x7F:
            return Key{0x0E, 0, kAltKey};
        case 0x09:
            return Key{0xA5, 0, kAltKey};
        case ' ':
            return Key{0x39, ' ', kAltKey};
        default:
            break;
    }
    if (b < 0x21 || b >= 0x7F) return std::nullopt;  // Ctrl+Alt+letter has no code
    uint8_t scan = kScanOf[b];
    if (scan >= 0x02 && scan <= 0x0D) scan = uint8_t(scan + 0x76);  // Alt+1 is 78h .. Alt+= 83h
    return Key{scan, 0, kAltKey};
}

// Code page 437 by Unicode code point, from the same glyph table the screen is drawn with.
struct Cp437Reverse {
    std::array<std::pair<uint32_t, uint8_t>, 128> by_code_point{};

    Cp437Reverse() {
        size_t n = 0;
        for (int c = 0x80; c <= 0xFF; ++c) {
            const auto* s = reinterpret_cast<const uint8_t*>(Cp437ToUtf8(uint8_t(c)));
            uint32_t cp = s[0];
            if (s[0] >= 0xF0)
                cp = ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
                     (s[3] & 0x3Fu);
            else if (s[0] >= 0xE0)
                cp = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            else if (s[0] >= 0xC0)
                cp = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
            by_code_point[n++] = {cp, uint8_t(c)};
        }
        std::sort(by_code_point.begin(), by_code_point.end());
    }

    std::optional<uint8_t> Find(uint32_t cp) const {
        if (cp < 0x80) return std::nullopt;  // ASCII never reaches here as UTF-8
        auto it = std::lower_bound(by_code_point.begin(), by_code_point.end(),
                                   std::pair<uint32_t, uint8_t>{cp, 0});
        if (it == by_code_point.end() || it->first != cp) return std::nullopt;
        return it->second;
    }
};

const Cp437Reverse& Reverse() {
    static const Cp437Reverse table;
    return table;
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, int64_t now_ns) {
    for (char c : bytes) Feed(uint8_t(c), now_ns);
}

void KeyDecoder::Feed(uint8_t byte, int64_t now_ns) {
    deadline_ns_ = now_ns + kEscWaitNs;
    switch (state_) {
        case State::kGround:
            Ground(byte);
            break;
        case State::kEsc:
            AfterEsc(byte);
            break;
        case State::kSequence:
            InSequence(byte);
            break;
        case State::kLinuxFunction:
            InLinuxFunction(byte);
            break;
        case State::kSkip:
            InSkip(byte);
            break;
        case State::kUtf8:
            InUtf8(byte);
            break;
    }
}

void KeyDecoder::Tick(int64_t now_ns) {
    if (state_ == State::kGround || now_ns < deadline_ns_) return;
    State held = state_;
    state_ = State::kGround;
    if (held == State::kEsc) {
        Emit(kEscKey);
    } else if (held == State::kSequence && length_ == 2) {
        // Alt+[ and Alt+O are what ESC [ and ESC O are when nothing follows.
        Emit(Key{kScanOf[introducer_], 0, kAltKey});
    }
}

std::optional<int64_t> KeyDecoder::Deadline() const {
    if (state_ == State::kGround) return std::nullopt;
    return deadline_ns_;
}

void KeyDecoder::Reset() {
    state_ = State::kGround;
}

void KeyDecoder::Ground(uint8_t byte) {
    if (byte == kEsc) {
        state_ = State::kEsc;
        return;
    }
    if (byte >= 0x80) {
        // UTF-8 lead bytes; C0 and C1 could only start overlong forms, F5 and up nothing.
        if (byte >= 0xC2 && byte <= 0xDF) {
            code_point_ = byte & 0x1Fu;
            continuation_left_ = 1;
            min_code_point_ = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            code_point_ = byte & 0x0Fu;
            continuation_left_ = 2;
            min_code_point_ = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            code_point_ = byte & 0x07u;
            continuation_left_ = 3;
            min_code_point_ = 0x10000;
        } else {
            return;
        }
        state_ = State::kUtf8;
        return;
    }
    if (auto key = SingleByte(byte)) Emit(*key);
}

void KeyDecoder::AfterEsc(uint8_t byte) {
    if (byte == '[' || byte == 'O') {
        StartSequence(byte);
        return;
    }
    if (byte == kEsc) {
        // Esc pressed twice: the first is the key, the second may start a sequence.
        Emit(kEscKey);
        return;
    }
    state_ = State::kGround;
    if (byte >= 0x80) {
        // Alt with a character beyond ASCII has no BIOS code: Esc, then the character.
        Emit(kEscKey);
        Ground(byte);
        return;
    }
    if (auto key = AltKey(byte)) Emit(*key);
}

void KeyDecoder::StartSequence(uint8_t introducer) {
    state_ = State::kSequence;
    introducer_ = introducer;
    length_ = 2;
    param_count_ = 0;
    std::fill(std::begin(params_), std::end(params_), uint16_t(0));
    malformed_ = false;
}

void KeyDecoder::InSequence(uint8_t byte) {
    if (byte == kEsc) {
        state_ = State::kEsc;
        return;
    }
    if (byte < 0x20 || byte >= 0x7F) {
        // No sequence holds these: it was cut off, and the byte is a key of its own.
        state_ = State::kGround;
        Ground(byte);
        return;
    }
    if (introducer_ == '[' && length_ == 2 && byte == '[') {
        state_ = State::kLinuxFunction;
        return;
    }
    if (++length_ > kMaxSequence) {
        state_ = State::kSkip;
        InSkip(byte);
        return;
    }
    if (byte >= '0' && byte <= '9') {
        if (param_count_ == 0) param_count_ = 1;
        uint16_t& p = params_[param_count_ - 1];
        p = uint16_t(p * 10 + (byte - '0'));
        if (p > 999) malformed_ = true;  // no key has a number this large; stops the overflow
        if (malformed_) p = 0;
    } else if (byte == ';') {
        if (param_count_ == 0) param_count_ = 1;
        if (param_count_ == kMaxParams)
            malformed_ = true;
        else
            ++param_count_;
    } else if (byte < 0x40) {
        malformed_ = true;  // private markers (<=>?), sub-parameters (:), intermediates
    } else {
        Finish(byte);
    }
}

void KeyDecoder::Finish(uint8_t final_byte) {
    state_ = State::kGround;
    if (malformed_ || param_count_ > 2) return;
    if (introducer_ == '[' && final_byte == 'Z' && param_count_ <= 1) {
        Emit(Key{0x0F, 0x00, kShiftKey});
        return;
    }
    std::optional<Named> named;
    uint16_t modifier_param = param_count_ == 2 ? params_[1] : 0;
    if (final_byte == '~') {
        if (introducer_ != '[' || param_count_ == 0) return;
        named = FromTilde(params_[0]);
    } else {
        named = FromLetter(final_byte);
        // SS3 with one number is the older form of a modified key: ESC O 5 A.
        if (introducer_ == 'O' && param_count_ == 1) modifier_param = params_[0];
    }
    if (!named) return;
    std::optional<uint8_t> modifiers = Modifiers(modifier_param);
    if (!modifiers) return;
    Emit(NamedKey(*named, *modifiers));
}

void KeyDecoder::InLinuxFunction(uint8_t byte) {
    state_ = State::kGround;
    if (byte >= 'A' && byte <= 'E') {
        Emit(NamedKey(Named(kF1 + (byte - 'A')), 0));
    } else if (byte == kEsc || byte < 0x20 || byte >= 0x7F) {
        Ground(byte);
    }
}

// The rest of an over-long sequence: its parameters and intermediates up to the final byte.
void KeyDecoder::InSkip(uint8_t byte) {
    if (byte >= 0x20 && byte < 0x40) return;
    state_ = State::kGround;
    if (byte >= 0x40 && byte < 0x7F) return;
    Ground(byte);
}

void KeyDecoder::InUtf8(uint8_t byte) {
    if ((byte & 0xC0) != 0x80) {
        // A character cut short: it goes, the byte counts on its own.
        state_ = State::kGround;
        Ground(byte);
        return;
    }
    code_point_ = (code_point_ << 6) | (byte & 0x3Fu);
    if (--continuation_left_ > 0) return;
    state_ = State::kGround;
    if (code_point_ < min_code_point_) return;  // overlong
    if (auto c = Reverse().Find(code_point_)) Emit(Key{0x00, *c, 0});
}

}  // namespace pc::host
