#include "pc/host/terminal_profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/host/event_loop.h"
#include "pc/host/line_frontend.h"
#include "pc/host/memory_line.h"

namespace {

using pc::host::TerminalProfile;
using pc::host::VtUtf8Translator;
using namespace std::string_literals;

std::string Printable(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        auto b = uint8_t(c);
        if (b >= 0x20 && b < 0x7F) {
            s += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            s += buf;
        }
    }
    return s;
}

std::string Out(VtUtf8Translator& t, const std::string& door) {
    std::string out;
    t.Output(reinterpret_cast<const uint8_t*>(door.data()), door.size(), out);
    return out;
}

std::string In(VtUtf8Translator& t, std::string caller) {
    size_t n = t.Input(reinterpret_cast<uint8_t*>(caller.data()), caller.size());
    return caller.substr(0, n);
}

// The door's bytes as written (one write a piece), and what the caller's terminal gets once
// the door has sent them all and something else after.
TEST(VtUtf8Profile, Output) {
    struct {
        const char* what;
        std::vector<std::string> door;
        std::string caller;
    } cases[] = {
        {"ASCII and controls as they are", {"Hi\r\n\a\b\t\x1b[0;32m>"}, "Hi\r\n\a\b\t\x1b[0;32m>"},
        {"code page 437 as UTF-8", {"\xFE \xC4\xB3\xDB\x82\xE1"}, "■ ─│█éß"},
        {"a clear gets its home", {"\x1b[2Jtitle"}, "\x1b[2J\x1b[Htitle"},
        {"the door's own home is not doubled", {"\x1b[2J\x1b[Hx"}, "\x1b[2J\x1b[Hx"},
        {"another place after the clear keeps the home before it",
         {"\x1b[2J\x1b[2;30Hx"},
         "\x1b[2J\x1b[H\x1b[2;30Hx"},
        {"two clears, two homes", {"\x1b[2J\x1b[2Jx"}, "\x1b[2J\x1b[H\x1b[2J\x1b[Hx"},
        {"split between writes", {"\x1b[", "2", "J\x1b", "[Hq"}, "\x1b[2J\x1b[Hq"},
        {"a home split from its clear", {"\x1b[2J", "\x1b[H", "q"}, "\x1b[2J\x1b[Hq"},
        {"not a full clear",
         {"\x1b[0J\x1b[22J\x1b[J\x1b[K\x1b[2K"},
         "\x1b[0J\x1b[22J\x1b[J\x1b[K\x1b[2K"},
        {"a glyph right after the clear", {"\x1b[2J\xFE"}, "\x1b[2J\x1b[H■"},
    };
    for (const auto& c : cases) {
        for (bool trickle : {false, true}) {
            VtUtf8Translator t;
            std::string got;
            for (const std::string& piece : c.door) {
                if (!trickle) {
                    got += Out(t, piece);
                    continue;
                }
                for (char b : piece) got += Out(t, std::string(1, b));
            }
            t.FlushOutput(got);
            EXPECT_EQ(Printable(got), Printable(c.caller))
                << c.what << (trickle ? " (byte by byte)" : "");
        }
    }
    // A clear the door ends a screen with: the home waits for what follows, or a flush.
    VtUtf8Translator t;
    EXPECT_EQ(Printable(Out(t, "\x1b[2J")), Printable("\x1b[2J"));
    std::string rest;
    t.FlushOutput(rest);
    EXPECT_EQ(Printable(rest), Printable("\x1b[H"));
}

TEST(VtUtf8Profile, Input) {
    struct {
        const char* what;
        std::vector<std::string> caller;
        std::string door;
    } cases[] = {
        {"keys and sequences as they are", {"a\r\x1b[A\x7f"}, "a\r\x1b[A\x7f"},
        {"characters of the code page", {"é■½ß"}, "\x82\xFE\xAB\xE1"},
        {"split between reads", {"\xC3", "\xA9x\xE2\x96", "\xA0"}, "\x82x\xFE"},
        {"characters the code page has not are dropped", {"a€😀b"}, "ab"},
        {"bytes that are not UTF-8 are dropped",
         {"a\xFF\x80\xC0\xAF"
          "b"},
         "ab"},
        {"a character cut short: the next key counts",
         {"\xE2\x96"
          "c"},
         "c"},
    };
    for (const auto& c : cases) {
        VtUtf8Translator t;
        std::string got;
        for (const std::string& piece : c.caller) got += In(t, piece);
        EXPECT_EQ(Printable(got), Printable(c.door)) << c.what;
    }
}

// A serial device's bytes with their receive errors: a byte that came with an error passes
// as it came, its error kept with it, and a character it cut short is dropped.
TEST(VtUtf8Profile, InputWithReceiveErrors) {
    VtUtf8Translator t;
    std::string data = "a\xC3\xA9\xE2\x96z\xC3\xA9";
    uint8_t errors[8] = {0, 0, 0, 0, 0, pc::host::kRxParityError, 0, 0};
    size_t n = t.Input(reinterpret_cast<uint8_t*>(data.data()), errors, data.size());
    EXPECT_EQ(Printable(data.substr(0, n)), Printable("a\x82z\x82"));
    EXPECT_EQ(std::vector<uint8_t>(errors, errors + n),
              (std::vector<uint8_t>{0, 0, pc::host::kRxParityError, 0}));
}

TEST(VtUtf8Profile, ChosenByTheAnnouncedTerminalType) {
    struct {
        const char* type;
        TerminalProfile profile;
    } cases[] = {
        {"xterm-256color", TerminalProfile::kVtUtf8},
        {"XTERM", TerminalProfile::kVtUtf8},
        {"vt100", TerminalProfile::kVtUtf8},
        {"VT220", TerminalProfile::kVtUtf8},
        {"linux", TerminalProfile::kVtUtf8},
        {"screen.xterm", TerminalProfile::kVtUtf8},
        {"tmux-256color", TerminalProfile::kVtUtf8},
        {"rxvt-unicode", TerminalProfile::kVtUtf8},
        {"putty", TerminalProfile::kVtUtf8},
        {"ANSI", TerminalProfile::kAnsiBbs},
        {"ansi-bbs", TerminalProfile::kAnsiBbs},
        {"pcansi", TerminalProfile::kAnsiBbs},
        {"syncterm", TerminalProfile::kAnsiBbs},
        {"cp437", TerminalProfile::kAnsiBbs},
        {"", TerminalProfile::kAnsiBbs},
        {"dumb", TerminalProfile::kAnsiBbs},
        {"linuxish", TerminalProfile::kAnsiBbs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pc::host::ProfileForTerminalType(c.type), c.profile) << c.type;

    TerminalProfile p = TerminalProfile::kAnsiBbs;
    EXPECT_TRUE(pc::host::ParseTerminalProfile("vt-utf8", p));
    EXPECT_EQ(p, TerminalProfile::kVtUtf8);
    EXPECT_TRUE(pc::host::ParseTerminalProfile("auto", p));
    EXPECT_EQ(p, TerminalProfile::kAuto);
    EXPECT_FALSE(pc::host::ParseTerminalProfile("VT-UTF8", p));
}

// The profile on a line: the door's bytes translated on the way out, the caller's on the way
// in, and both untouched while a transfer runs; ansi-bbs is the line itself.
TEST(VtUtf8Profile, OnALine) {
    auto plain = pc::host::MakeMemoryLinePair();
    pc::host::Line* raw = plain.line.get();
    EXPECT_EQ(pc::host::WithProfile(std::move(plain.line), TerminalProfile::kAnsiBbs).get(), raw);

    pc::host::MemoryLineOptions o;
    o.paced = false;
    auto pair = pc::host::MakeMemoryLinePair(o);
    auto line = pc::host::WithProfile(std::move(pair.line), TerminalProfile::kVtUtf8);
    auto write = [&](const std::string& s) {
        return line->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    auto read = [&] {
        uint8_t buf[64];
        size_t n = line->Read(buf, sizeof buf);
        return std::string(reinterpret_cast<char*>(buf), n);
    };
    EXPECT_EQ(write("\x1b[2J\xFE"), 5u);
    EXPECT_EQ(pair.peer.Take(), "\x1b[2J\x1b[H■");
    // A clear at the end of what the frontend lets go has its home with it.
    EXPECT_EQ(write("\x1b[2J"), 4u);
    EXPECT_TRUE(line->Flush());
    EXPECT_EQ(pair.peer.Take(), "\x1b[2J\x1b[H");
    pair.peer.Send("é");
    EXPECT_EQ(read(), "\x82");

    // The door's clear just before the transfer gets its home first; then every byte as it is.
    EXPECT_EQ(write("\x1b[2J"), 4u);
    line->TransferRunning(true);
    EXPECT_EQ(write("\xFE\x1b[2J\x18"), 6u);
    EXPECT_TRUE(line->Flush());
    EXPECT_EQ(pair.peer.Take(), "\x1b[2J\x1b[H\xFE\x1b[2J\x18");
    pair.peer.Send("\xC3\xA9\xFF");
    EXPECT_EQ(read(), "\xC3\xA9\xFF");
    line->TransferRunning(false);
    EXPECT_EQ(write("\xFE"), 1u);
    EXPECT_EQ(pair.peer.Take(), "■");
}

// A line with little room: what it does not take waits in the profile, whole characters and
// all, and goes first; the door is told "no room" meanwhile, never loses a byte.
TEST(VtUtf8Profile, ALineWithLittleRoom) {
    pc::host::MemoryLineOptions o;
    o.paced = false;
    o.capacity = 10;
    auto pair = pc::host::MakeMemoryLinePair(o);
    auto line = pc::host::WithProfile(std::move(pair.line), TerminalProfile::kVtUtf8);
    std::string door(40, '\xC4'), caller;
    size_t sent = 0;
    for (int round = 0; round < 100 && caller.size() < 3 * door.size(); ++round) {
        if (sent < door.size())
            sent += line->Write(reinterpret_cast<const uint8_t*>(door.data()) + sent,
                                door.size() - sent);
        line->Flush();
        caller += pair.peer.Take();
    }
    std::string expect;
    for (size_t i = 0; i < door.size(); ++i) expect += "─";
    EXPECT_EQ(caller, expect);
}

// The frontend tells the line of a transfer where it came among the bytes: what the device
// sent before it, still gathered while the caller is slow, goes translated; what follows not.
TEST(VtUtf8Profile, ATransferStartsAfterTheBytesBeforeIt) {
    pc::ManualClock clock{1994, 1, 1, 0, 0};
    pc::host::EventLoop loop{clock};
    pc::host::MemoryLineOptions o;
    o.paced = false;
    o.capacity = 2;
    auto pair = pc::host::MakeMemoryLinePair(o);
    pc::host::LineFrontend fe(pc::host::WithProfile(std::move(pair.line), TerminalProfile::kVtUtf8),
                              loop);
    for (int i = 0; i < 3; ++i) fe.Put(0xFE);
    fe.TransferRunning(true);
    fe.Put(0xFE);
    fe.Put(0xFF);
    fe.TransferRunning(false);
    fe.Put(0xFE);
    std::string caller;
    for (int round = 0; round < 100 && caller.size() < 14; ++round) {
        caller += pair.peer.Take();
        fe.Flush();
    }
    EXPECT_EQ(Printable(caller), Printable("■■■\xFE\xFF■"));
}

}  // namespace
