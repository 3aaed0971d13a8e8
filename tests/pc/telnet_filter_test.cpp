#include "pc/host/telnet_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using pc::host::TelnetFilter;

constexpr char IAC = '\xFF', WILL = '\xFB', WONT = '\xFC', DO = '\xFD', DONT = '\xFE', SB = '\xFA',
               SE = '\xF0', NOP = '\xF1', AYT = '\xF6', GA = '\xF9';
// BINARY is 0, so commands naming it hold a NUL byte and must be handled by length, not as C
// strings. Plain ECHO is a macro in termios.h.
constexpr char BINARY = 0, ECHO_ = 1, SGA = 3, TTYPE = 24, NAWS = 31;

// The initializer list keeps all three bytes even when the option is 0: Cmd(DO, BINARY) is FF FD
// 00, size 3.
std::string Cmd(char verb, char option) {
    return {IAC, verb, option};
}

std::string Printable(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        // Where char is signed, 0xFF would be -1: it would fail the range test as a negative
        // number and print as FFFFFFFF.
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

// The filter calls back into the object that owns it. Both strings are declared before it, so they
// are built first and outlive it.
struct Collector : TelnetFilter::Callbacks {
    std::string data, sent;
    TelnetFilter filter{*this};
    void Data(const uint8_t* p, size_t n) override { data.append((const char*)p, n); }
    void Send(const uint8_t* p, size_t n) override { sent.append((const char*)p, n); }
    void Push(const std::string& s) { filter.Push((const uint8_t*)s.data(), s.size()); }
};

struct Case {
    const char* what;
    bool started;  // the offers made at connect have gone out (their answers are expected)
    std::string in;
    std::string data;
    std::string replies;
};

const Case kCases[] = {
    {"plain bytes", true, "hello", "hello", ""},
    {"IAC IAC is a 255 data byte", true, std::string("a") + IAC + IAC + "b",
     "a\xFF"
     "b",
     ""},
    {"Enter as CR LF", true, "a\r\nb", "a\rb", ""},
    {"Enter as CR NUL", true, std::string("a\r\0b", 4), "a\rb", ""},
    {"a lone CR, then another Enter", true, "\r\r\n", "\r\r", ""},
    {"CR then a key", true, "\rx", "\rx", ""},
    {"LF alone passes", true, "a\nb", "a\nb", ""},
    {"in the client's binary mode CR LF and CR NUL pass as they came", true,
     Cmd(WILL, BINARY) + std::string("a\r\nb\r\0c", 8), std::string("a\r\nb\r\0c", 8), ""},
    {"out of binary mode again, Enter is one CR", true,
     Cmd(WILL, BINARY) + Cmd(WONT, BINARY) + "a\r\n", "a\r", Cmd(DONT, BINARY)},
    {"other commands are consumed", true, std::string{IAC, NOP, 'a', IAC, AYT, IAC, GA, 'b'}, "ab",
     ""},
    {"IAC before a non-command byte is consumed with it", true, std::string{IAC, 'x', 'y'}, "y",
     ""},
    {"answers to our offers are taken silently", true,
     Cmd(DO, ECHO_) + Cmd(DO, SGA) + Cmd(DO, BINARY) + Cmd(WILL, SGA) + Cmd(WILL, BINARY) + "k",
     "k", ""},
    {"a request for an option we do is agreed once", false, Cmd(DO, ECHO_) + Cmd(DO, ECHO_), "",
     Cmd(WILL, ECHO_)},
    {"an option we do not do is refused", false, Cmd(DO, TTYPE), "", Cmd(WONT, TTYPE)},
    {"a client option we do not want is refused", true, Cmd(WILL, NAWS) + Cmd(WILL, TTYPE), "",
     Cmd(DONT, NAWS) + Cmd(DONT, TTYPE)},
    {"the client echoing is refused", true, Cmd(WILL, ECHO_), "", Cmd(DONT, ECHO_)},
    {"turning off what is off is not answered", true, Cmd(DONT, TTYPE) + Cmd(WONT, NAWS), "", ""},
    {"refusing our offer is not answered", true, Cmd(DONT, BINARY) + Cmd(WONT, BINARY), "", ""},
    {"a request after a refusal is a change, answered once", true,
     Cmd(DONT, BINARY) + Cmd(DO, BINARY) + Cmd(DO, BINARY), "", Cmd(WILL, BINARY)},
    {"turning off what is on is acknowledged", true,
     Cmd(DO, ECHO_) + Cmd(DONT, ECHO_) + Cmd(DONT, ECHO_), "", Cmd(WONT, ECHO_)},
    {"an option turned on and off for ever is answered a few times only", false,
     [] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += Cmd(DO, ECHO_) + Cmd(DONT, ECHO_);
         return s;
     }(),
     "", Cmd(WILL, ECHO_) + Cmd(WONT, ECHO_) + Cmd(WILL, ECHO_) + Cmd(WONT, ECHO_)},
    {"a subnegotiation is consumed", true, std::string{IAC, SB, TTYPE, 0, 'V', 'T', IAC, SE} + "x",
     "x", ""},
    {"IAC IAC inside a subnegotiation", true,
     std::string{IAC, SB, NAWS, 0, 80, IAC, IAC, 24, IAC, SE} + "k", "k", ""},
    {"a command inside a subnegotiation ends it", true,
     std::string{IAC, SB, TTYPE, 1} + Cmd(WILL, NAWS) + "z", "z", Cmd(DONT, NAWS)},
    {"a subnegotiation without end is given up at the bound", true,
     std::string{IAC, SB} + std::string(TelnetFilter::kSubnegotiationLimit + 6, 'q') + "ok",
     std::string(5, 'q') + "ok", ""},
    {"IAC IAC counts toward the bound", true,
     std::string{IAC, SB} +
         [] {
             std::string s;
             for (size_t i = 0; i < TelnetFilter::kSubnegotiationLimit + 1; ++i) s += {IAC, IAC};
             return s;
         }() +
         "ok",
     "ok", ""},
};

TEST(TelnetFilter, Table) {
    for (const Case& c : kCases) {
        // All at once, and one byte a call: the filter keeps its place between calls.
        for (bool trickle : {false, true}) {
            Collector col;
            if (c.started) col.filter.Start();
            // Drops the offers Start() sent, so that only replies to the case's input are
            // compared.
            col.sent.clear();
            if (trickle)
                for (char b : c.in) col.Push(std::string(1, b));
            else
                col.Push(c.in);
            EXPECT_EQ(Printable(col.data), Printable(c.data))
                << c.what << (trickle ? " (byte by byte)" : "");
            EXPECT_EQ(Printable(col.sent), Printable(c.replies))
                << c.what << (trickle ? " (byte by byte)" : "");
        }
    }
}

TEST(TelnetFilter, OffersAndTheirAnswers) {
    Collector col;
    col.filter.Start();
    EXPECT_EQ(Printable(col.sent), Printable(Cmd(WILL, ECHO_) + Cmd(WILL, SGA) + Cmd(DO, SGA) +
                                             Cmd(WILL, BINARY) + Cmd(DO, BINARY)));
    col.sent.clear();
    // Every offer is accepted except the client's own BINARY. Replying to any of these would be
    // answering an answer, so nothing may be sent.
    col.Push(Cmd(DO, ECHO_) + Cmd(DO, SGA) + Cmd(WILL, SGA) + Cmd(DO, BINARY) + Cmd(WONT, BINARY));
    EXPECT_EQ(col.sent, "");
    EXPECT_TRUE(col.filter.LocalEnabled(ECHO_));
    // The two directions are separate: DO turns BINARY on for our side, while WONT leaves it off
    // for the client's.
    EXPECT_TRUE(col.filter.LocalEnabled(BINARY));
    EXPECT_TRUE(col.filter.RemoteEnabled(SGA));
    EXPECT_FALSE(col.filter.RemoteEnabled(BINARY));
}

// Asked at connect, a client tells its terminal's type and its window size; they are kept
// as it said them (the type's printable characters, bounded), and a refusal settles it.
TEST(TelnetFilter, TerminalTypeAndWindowSize) {
    const std::string send = {IAC, SB, TTYPE, 1, IAC, SE};
    struct {
        const char* what;
        std::string in;
        std::string replies;
        bool settled;
        std::string type;
        int columns, rows;
    } cases[] = {
        {"nothing yet", "", "", false, "", 0, 0},
        {"agreed: asked to send, then its type and size",
         Cmd(WILL, TTYPE) + Cmd(WILL, NAWS) + std::string{IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE} +
             std::string{IAC, SB, TTYPE, 0} + "XTERM-256COLOR" + std::string{IAC, SE},
         send, true, "XTERM-256COLOR", 80, 25},
        {"a width of 255 arrives doubled",
         Cmd(WILL, NAWS) + std::string{IAC, SB, NAWS, 0, IAC, IAC, 0, 50, IAC, SE}, "", false, "",
         255, 50},
        {"refused", Cmd(WONT, TTYPE) + Cmd(WONT, NAWS), "", true, "", 0, 0},
        {"control bytes and blanks left out, the length bounded",
         Cmd(WILL, TTYPE) + std::string{IAC, SB, TTYPE, 0, 'a', '\x1b', ' ', 'b'} +
             std::string(50, 'c') + std::string{IAC, SE},
         send, true, "ab" + std::string(TelnetFilter::kTypeLimit - 2, 'c'), 0, 0},
        {"a type not asked for (SEND, before agreeing) is not taken",
         std::string{IAC, SB, TTYPE, 0, 'v', 't', IAC, SE}, "", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        Collector col;
        col.filter.Start(true);
        EXPECT_EQ(Printable(col.sent),
                  Printable(Cmd(WILL, ECHO_) + Cmd(WILL, SGA) + Cmd(DO, SGA) + Cmd(WILL, BINARY) +
                            Cmd(DO, BINARY) + Cmd(DO, TTYPE) + Cmd(DO, NAWS)));
        col.sent.clear();
        col.Push(c.in);
        EXPECT_EQ(Printable(col.sent), Printable(c.replies)) << c.what;
        EXPECT_EQ(col.filter.TerminalTypeSettled(), c.settled) << c.what;
        EXPECT_EQ(col.filter.TerminalType(), c.type) << c.what;
        EXPECT_EQ(col.filter.Columns(), c.columns) << c.what;
        EXPECT_EQ(col.filter.Rows(), c.rows) << c.what;
        EXPECT_EQ(col.data, "") << c.what;
    }
}

TEST(TelnetFilter, Escape) {
    struct {
        const char* what;
        bool binary;  // the client agreed to receive binary
        // Two pieces for two calls on one filter. After a final CR the filter can't yet tell
        // whether a NUL is due: "\r" then "x" gives CR NUL x, but "\r" then "\n" gives CR LF.
        std::string first, second, out;
    } cases[] = {
        {"IAC doubled in binary mode", true,
         "a\xFF"
         "b",
         "\xFF",
         "a\xFF\xFF"
         "b\xFF\xFF"},
        {"CR passes in binary mode", true, "\r", "x", "\rx"},
        {"CR LF as it is", false, "a\r\n", "", "a\r\n"},
        {"a bare CR gets its NUL", false, "a\rb", "", std::string("a\r\0b", 4)},
        {"the NUL owed across calls", false, "\r", "x", std::string("\r\0x", 3)},
        {"CR then LF across calls", false, "\r", "\n", "\r\n"},
        {"IAC doubled outside binary", false, "\xFF", "", "\xFF\xFF"},
    };
    for (const auto& c : cases) {
        Collector col;
        col.filter.Start();
        // Accepts the offer made by Start(). In the other cases it stays unanswered, so output
        // follows the rules outside binary mode.
        if (c.binary) col.Push(Cmd(DO, BINARY));
        std::string out;
        col.filter.Escape((const uint8_t*)c.first.data(), c.first.size(), out);
        col.filter.Escape((const uint8_t*)c.second.data(), c.second.size(), out);
        EXPECT_EQ(Printable(out), Printable(c.out)) << c.what;
    }
}

}  // namespace
