/*
 * Feeds terminal byte strings to a KeyDecoder and compares the keys it reports with the expected
 * ones, as text. Table cases go through Check, which decodes each twice, once as a burst and once
 * a byte at a time, so a result may not depend on how the bytes are split. The Collector holds the
 * decoder and gathers its keys by callback. Time is a plain number handed to Feed and Tick, so the
 * tests that turn on the Esc wait choose the exact moment and need no sleep.
 */
#include "pc/host/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using pc::host::Key;
using pc::host::KeyDecoder;

constexpr uint8_t S = pc::host::kShiftKey;
constexpr uint8_t C = pc::host::kCtrlKey;
constexpr uint8_t A = pc::host::kAltKey;
// Nanoseconds in a millisecond: the decoder counts in nanoseconds, while the cases below are
// written in milliseconds.
constexpr int64_t kMs = 1'000'000;

// Splits a BIOS key word into its halves: K(0x48E0) is scan code 48 with low byte E0. The second
// cast keeps just the low eight bits.
Key K(uint16_t bios, uint8_t modifiers = 0) {
    return Key{uint8_t(bios >> 8), uint8_t(bios), modifiers};
}

// Keys are compared in this form so that a failure prints readable codes: K(0x48E0) becomes
// "48E0/0 ", with the modifiers after the slash in hex. An empty list gets a word of its own, or
// the message would show nothing at all.
std::string Show(const std::vector<Key>& keys) {
    std::string s;
    for (const Key& k : keys) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%04X/%X ", k.Bios(), k.modifiers);
        s += buf;
    }
    return s.empty() ? "(none)" : s;
}

std::string Printable(std::string_view bytes) {
    std::string s;
    for (char c : bytes) {
        // Where char is signed, C3 would be negative and print as FFFFFFC3, which does not fit the
        // buffer; as uint8_t it prints as C3.
        auto b = uint8_t(c);
        if (b == 0x1B)
            s += "\\e";
        else if (b >= 0x20 && b < 0x7F)
            s += c;
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            s += buf;
        }
    }
    return s;
}

// The callback holds this object's address, so a Collector has to stay where it was made: in a
// copy, the callback would still add to the first one's keys. The list stands before the decoder
// so that it exists first and is destroyed last.
struct Collector {
    std::vector<Key> keys;
    KeyDecoder decoder{[this](const Key& k) { keys.push_back(k); }};
};

// All bytes in one burst, then quiet.
std::vector<Key> DecodeBurst(std::string_view bytes) {
    Collector c;
    c.decoder.Feed(bytes, 0);
    c.decoder.Tick(0);
    // Ends the wait exactly at its limit, which settles a lone ESC into a key and drops an
    // unfinished sequence.
    c.decoder.Tick(KeyDecoder::kEscWaitNs);
    EXPECT_FALSE(c.decoder.Deadline()) << Printable(bytes);
    return c.keys;
}

// One byte a millisecond, with the caller ticking in between: the decoder must keep its place
// across calls and not take a short gap for the end of a sequence.
std::vector<Key> DecodeTrickle(std::string_view bytes) {
    Collector c;
    int64_t now = 0;
    for (char b : bytes) {
        c.decoder.Feed(uint8_t(b), now);
        now += kMs;
        c.decoder.Tick(now);
    }
    // The last byte came a millisecond before now, so this is past the wait whatever the input
    // was.
    c.decoder.Tick(now + KeyDecoder::kEscWaitNs);
    return c.keys;
}

// The bytes are a std::string and not a char pointer so that a case can hold a NUL. An empty key
// list means that the input must give no key.
struct Case {
    std::string bytes;
    std::vector<Key> keys;
};

void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(Show(DecodeBurst(c.bytes)), Show(c.keys)) << Printable(c.bytes);
        EXPECT_EQ(Show(DecodeTrickle(c.bytes)), Show(c.keys)) << Printable(c.bytes) << " trickled";
    }
}

// Terminals spell the same key differently, and each spelling must give one code: Home is ESC [ H,
// ESC O H, ESC [ 1 ~ or ESC [ 7 ~. Grey keys carry E0 in the low byte, function keys 00. ESC [ Z
// reports Shift though it has no modifier parameter.
TEST(KeyDecoder, GreyAndFunctionKeys) {
    Check({
        {"\x1b[A", {K(0x48E0)}},   {"\x1b[B", {K(0x50E0)}},   {"\x1b[C", {K(0x4DE0)}},
        {"\x1b[D", {K(0x4BE0)}},   {"\x1bOA", {K(0x48E0)}},   {"\x1bOB", {K(0x50E0)}},
        {"\x1bOC", {K(0x4DE0)}},   {"\x1bOD", {K(0x4BE0)}},   {"\x1b[H", {K(0x47E0)}},
        {"\x1b[F", {K(0x4FE0)}},   {"\x1bOH", {K(0x47E0)}},   {"\x1bOF", {K(0x4FE0)}},
        {"\x1b[1~", {K(0x47E0)}},  {"\x1b[4~", {K(0x4FE0)}},  {"\x1b[7~", {K(0x47E0)}},
        {"\x1b[8~", {K(0x4FE0)}},  {"\x1b[5~", {K(0x49E0)}},  {"\x1b[6~", {K(0x51E0)}},
        {"\x1b[2~", {K(0x52E0)}},  {"\x1b[3~", {K(0x53E0)}},  {"\x1bOP", {K(0x3B00)}},
        {"\x1bOQ", {K(0x3C00)}},   {"\x1bOR", {K(0x3D00)}},   {"\x1bOS", {K(0x3E00)}},
        {"\x1b[11~", {K(0x3B00)}}, {"\x1b[12~", {K(0x3C00)}}, {"\x1b[13~", {K(0x3D00)}},
        {"\x1b[14~", {K(0x3E00)}}, {"\x1b[15~", {K(0x3F00)}}, {"\x1b[17~", {K(0x4000)}},
        {"\x1b[18~", {K(0x4100)}}, {"\x1b[19~", {K(0x4200)}}, {"\x1b[20~", {K(0x4300)}},
        {"\x1b[21~", {K(0x4400)}}, {"\x1b[23~", {K(0x8500)}}, {"\x1b[24~", {K(0x8600)}},
        {"\x1b[[A", {K(0x3B00)}},  {"\x1b[[B", {K(0x3C00)}},  {"\x1b[[C", {K(0x3D00)}},
        {"\x1b[[D", {K(0x3E00)}},  {"\x1b[[E", {K(0x3F00)}},  {"\x1b[Z", {K(0x0F00, S)}},
    });
}

// xterm's ";m" parameter: Shift keeps the key's code and shows in the modifiers; Ctrl and Alt
// have codes of their own, Alt winning over Ctrl, Ctrl over Shift.
TEST(KeyDecoder, ModifiedKeys) {
    // The parameter is one more than a sum of bits: 1 Shift, 2 Alt, 4 Ctrl, and 8, which counts as
    // Alt too. So 6 is 5 + 1, Ctrl with Shift, and 1 is no modifier. An empty first parameter
    // counts as 1. The function keys do have codes of their own with Shift: F1 goes from 3B00 to
    // 5400.
    Check({
        {"\x1b[1;2A", {K(0x48E0, S)}},     {"\x1b[1;2B", {K(0x50E0, S)}},
        {"\x1b[1;2C", {K(0x4DE0, S)}},     {"\x1b[1;2D", {K(0x4BE0, S)}},
        {"\x1b[2;2~", {K(0x52E0, S)}},     {"\x1b[3;2~", {K(0x53E0, S)}},
        {"\x1b[1;2H", {K(0x47E0, S)}},     {"\x1b[1;2F", {K(0x4FE0, S)}},
        {"\x1b[5;2~", {K(0x49E0, S)}},     {"\x1b[6;2~", {K(0x51E0, S)}},
        {"\x1b[1;3A", {K(0x9800, A)}},     {"\x1b[1;5A", {K(0x8DE0, C)}},
        {"\x1b[1;5B", {K(0x91E0, C)}},     {"\x1b[1;5D", {K(0x73E0, C)}},
        {"\x1b[1;5C", {K(0x74E0, C)}},     {"\x1b[1;5F", {K(0x75E0, C)}},
        {"\x1b[6;5~", {K(0x76E0, C)}},     {"\x1b[1;5H", {K(0x77E0, C)}},
        {"\x1b[5;5~", {K(0x84E0, C)}},     {"\x1b[1;6A", {K(0x8DE0, C | S)}},
        {"\x1b[1;7A", {K(0x9800, A | C)}}, {"\x1b[1;8B", {K(0xA000, A | C | S)}},
        {"\x1b[1;9A", {K(0x9800, A)}},     {"\x1b[1;4D", {K(0x9B00, A | S)}},
        {"\x1b[1;2P", {K(0x5400, S)}},     {"\x1b[1;5Q", {K(0x5F00, C)}},
        {"\x1b[1;3S", {K(0x6B00, A)}},     {"\x1b[15;2~", {K(0x5800, S)}},
        {"\x1b[21;2~", {K(0x5D00, S)}},    {"\x1b[17;5~", {K(0x6300, C)}},
        {"\x1b[21;3~", {K(0x7100, A)}},    {"\x1b[24;3~", {K(0x8C00, A)}},
        {"\x1bO2P", {K(0x5400, S)}},       {"\x1bO5A", {K(0x8DE0, C)}},
        {"\x1b[1;1A", {K(0x48E0)}},        {"\x1b[;5A", {K(0x8DE0, C)}},
    });
}

// A hex escape in a literal takes in every hex digit after it, so Alt+1 is written with \x31 for
// the digit. The NUL needs the counted constructor, since a literal would end before it.
TEST(KeyDecoder, SingleBytesAndAlt) {
    Check({
        {"\r", {K(0x1C0D)}},
        {"\n", {K(0x1C0D)}},
        {"\x7f", {K(0x0E08)}},
        {"\b", {K(0x0E08)}},
        {"\t", {K(0x0F09)}},
        {"\x1b", {K(0x011B)}},
        {"\x1b\x1b", {K(0x011B), K(0x011B)}},
        {"\x01", {K(0x1E01, C)}},
        {"\x11", {K(0x1011, C)}},
        {"\x1a", {K(0x2C1A, C)}},
        {std::string(1, '\0'), {K(0x0300, C)}},
        {"\x1c", {K(0x2B1C, C)}},
        {"a", {K(0x1E61)}},
        {"A", {K(0x1E41)}},
        {"z", {K(0x2C7A)}},
        {"Q", {K(0x1051)}},
        {"1", {K(0x0231)}},
        {"!", {K(0x0221)}},
        {"0", {K(0x0B30)}},
        {" ", {K(0x3920)}},
        {"~", {K(0x297E)}},
        {"\\", {K(0x2B5C)}},
        {"/", {K(0x352F)}},
        {"?", {K(0x353F)}},
        {"\"", {K(0x2822)}},
        {"\x1bq", {K(0x1000, A)}},
        {"\x1bQ", {K(0x1000, A)}},
        {"\x1bh", {K(0x2300, A)}},
        {"\x1bz", {K(0x2C00, A)}},
        {"\x1bm", {K(0x3200, A)}},
        {"\x1b\x31", {K(0x7800, A)}},  // Alt+1
        {"\x1b\x30", {K(0x8100, A)}},  // Alt+0
        {"\x1b-", {K(0x8200, A)}},
        {"\x1b=", {K(0x8300, A)}},
        {"\x1b\r", {K(0x1C00, A)}},
        {"\x1b\x7f", {K(0x0E00, A)}},
        {"\x1b\t", {K(0xA500, A)}},
        {"\x1b ", {K(0x3920, A)}},
        // ESC [ and ESC O with nothing after them are Alt+[ and Alt+O.
        {"\x1b[", {K(0x1A00, A)}},
        {"\x1bO", {K(0x1800, A)}},
        {"ab\x1b[Ac", {K(0x1E61), K(0x3062), K(0x48E0), K(0x2E63)}},
    });
}

// A character outside ASCII has scan code 0 and its code page byte below: C3 A9 is U+00E9, byte 82
// in the page, hence 0082. Alpha's byte is E0, like a grey key's mark, and the zero scan code
// tells them apart.
TEST(KeyDecoder, Utf8IntoCodePage437) {
    Check({
        {"\xc3\xa9", {K(0x0082)}},      // é
        {"\xc2\xbd", {K(0x00AB)}},      // ½
        {"\xc3\x87", {K(0x0080)}},      // Ç
        {"\xe2\x96\x91", {K(0x00B0)}},  // ░
        {"\xce\xb1", {K(0x00E0)}},      // α
        {"\xe2\x82\xac", {}},           // € is not in the code page
        {"\xf0\x9f\x98\x80", {}},       // nor is an emoji
        {"\xc3\xa9\xc3\xa8x", {K(0x0082), K(0x008A), K(0x2D78)}},
        {"\x1b\xc3\xa9", {K(0x011B), K(0x0082)}},  // Alt+é has no code: Esc, then é
    });
}

// What no key sends is dropped, and the decoder reads on at the next key.
TEST(KeyDecoder, UndecodableInputIsDroppedAndTheDecoderResyncs) {
    // The letter at the end shows where reading resumes. In ESC [ x y the x is the final byte of
    // an unknown sequence, so y alone is a key. C0 A9 would be an overlong ")" and must not turn
    // into one. Trickled, the forty-character cases last longer than the wait, and pass because it
    // runs from the latest byte, not from the ESC.
    Check({
        {"\x1b[99~x", {K(0x2D78)}},
        {"\x1b[?1;2cx", {K(0x2D78)}},
        {"\x1b[>0;1Ax", {K(0x2D78)}},
        {"\x1b[1;17Ax", {K(0x2D78)}},
        {"\x1b[1;2;3Ax", {K(0x2D78)}},
        {"\x1b[12345678Ax", {K(0x2D78)}},
        {"\x1b[1 Ax", {K(0x2D78)}},
        {"\x1b[xy", {K(0x1579)}},
        {"\x1b[[Zx", {K(0x2D78)}},
        {"\x1bOzx", {K(0x2D78)}},
        {"\x1bO~x", {K(0x2D78)}},
        {"\x1b\x01x", {K(0x2D78)}},
        // Cut off by a control code or another ESC: the new key counts.
        {"\x1b[1\r", {K(0x1C0D)}},
        {"\x1b[1;\x1b[B", {K(0x50E0)}},
        {"\x1b[[\x1b[B", {K(0x50E0)}},
        {"\x1b[1;\xc3\xa9", {K(0x0082)}},
        // Too long for a key: dropped up to its final byte, not read as text.
        {"\x1b[" + std::string(40, ';') + "Ab", {K(0x3062)}},
        {"\x1b[" + std::string(40, '1') + "~b", {K(0x3062)}},
        // Broken UTF-8: lone continuations, overlong forms, a character cut short.
        {"\x80\xbfx", {K(0x2D78)}},
        {"\xc0\xa9\xc1\xbfx", {K(0x2D78)}},
        {"\xe0\x82\xa9x", {K(0x2D78)}},
        {"\xc3x", {K(0x2D78)}},
        {"\xe2\x96\x1b[A", {K(0x48E0)}},
        {"\xf8\xff\xfex", {K(0x2D78)}},
    });
}

// Esc alone against the start of a sequence, with the time the caller gives.
TEST(KeyDecoder, EscWaitsForTheRestOfASequence) {
    struct Event {
        int64_t ms;
        const char* bytes;  // nullptr: a Tick at that moment
    };
    // The keys are those reported by the last event; no closing Tick follows, so a sequence may
    // still be pending at the end.
    struct Script {
        const char* name;
        std::vector<Event> events;
        std::vector<Key> keys;
    };
    // In the case where each byte restarts the wait, "[" at 30 moves the end to 70, so the Tick at
    // 60 does nothing; "1;5" at 65 moves it to 105, and the "A" at 104 is just in time.
    const Script scripts[] = {
        {"esc then quiet", {{0, "\x1b"}, {39, nullptr}}, {}},
        {"esc settles at its wait", {{0, "\x1b"}, {39, nullptr}, {40, nullptr}}, {K(0x011B)}},
        {"rest of the sequence in time", {{0, "\x1b"}, {30, nullptr}, {35, "[A"}}, {K(0x48E0)}},
        {"each byte restarts the wait",
         {{0, "\x1b"}, {30, "["}, {60, nullptr}, {65, "1;5"}, {100, nullptr}, {104, "A"}},
         {K(0x8DE0, C)}},
        {"after the wait the bytes are keys",
         {{0, "\x1b"}, {40, nullptr}, {50, "[A"}},
         {K(0x011B), K(0x1A5B), K(0x1E41)}},
        {"a queued burst is one burst however late",
         {{0, "\x1b"}, {500, "[B"}, {500, nullptr}},
         {K(0x50E0)}},
        {"an unfinished sequence goes", {{0, "\x1b[1;"}, {40, nullptr}, {41, "A"}}, {K(0x1E41)}},
        {"alt and a letter need no wait", {{0, "\x1bx"}}, {K(0x2D00, A)}},
    };
    for (const Script& s : scripts) {
        Collector c;
        for (const Event& e : s.events) {
            // Only a Tick ends a wait. A Feed, even at 500 ms, continues the sequence, because its
            // bytes may have been queued long before they were read.
            if (e.bytes)
                c.decoder.Feed(e.bytes, e.ms * kMs);
            else
                c.decoder.Tick(e.ms * kMs);
        }
        EXPECT_EQ(Show(c.keys), Show(s.keys)) << s.name;
    }
}

TEST(KeyDecoder, DeadlineIsTheEndOfTheWait) {
    Collector c;
    EXPECT_FALSE(c.decoder.Deadline());
    c.decoder.Feed("a", 0);
    EXPECT_FALSE(c.decoder.Deadline());
    c.decoder.Feed("\x1b", 7 * kMs);
    // Fatal on failure, because the next line dereferences the deadline.
    ASSERT_TRUE(c.decoder.Deadline());
    EXPECT_EQ(*c.decoder.Deadline(), 7 * kMs + KeyDecoder::kEscWaitNs);
    // The new byte moves the deadline from 47 ms to 60 ms.
    c.decoder.Feed("[", 20 * kMs);
    EXPECT_EQ(*c.decoder.Deadline(), 20 * kMs + KeyDecoder::kEscWaitNs);
    c.decoder.Feed("A", 21 * kMs);
    EXPECT_FALSE(c.decoder.Deadline());
    c.decoder.Feed("\x1b[1", 30 * kMs);
    // Forgets the half-read sequence without reporting a key, so the "A" that follows is a typed
    // letter and not the end of ESC [ 1 A.
    c.decoder.Reset();
    EXPECT_FALSE(c.decoder.Deadline());
    c.decoder.Feed("A", 31 * kMs);
    // The second key is the Up arrow, put together from three separate Feed calls.
    EXPECT_EQ(Show(c.keys), Show({K(0x1E61), K(0x48E0), K(0x1E41)}));
}

}  // namespace
