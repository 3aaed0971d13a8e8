#include "console/ansi_emulator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../bench/ansi_art.h"
#include "console/status_bar.h"
#include "support/test_pc.h"

namespace {

using testpc::AttrAt;
using testpc::CharAt;
using testpc::Row;

// The screen layer behind a parser of the test's own, on the test's machine.
class AnsiEmulatorTest : public ::testing::Test {
  protected:
    AnsiEmulatorTest() {
        AnsiEmulatorInit();
        BarVisible = false;
        BarPage = 0;
        MonoScreen = false;
    }

    static pc::Crt& crt() { return pc::TheCrt(); }
    // Column first, then row, both counted from 1 inside the text window. A sequence names them
    // the other way round: "\x1b[5;10H" is the pair 10, 5.
    static std::pair<int, int> Cursor() { return {crt().WhereX(), crt().WhereY()}; }

    void Write(std::string_view text) { parser_.Push(text); }
    // A parser and screen just started; the settings stay.
    void Fresh() {
        parser_.Reset();
        screen_.reverse = screen_.bold = screen_.blink = false;
        screen_.saved_col = screen_.saved_row = 1;
    }

    // Every cell of the screen an 'x' in light grey, so that erases show.
    static void FillScreen() {
        pc::Machine& mach = pc::M();
        for (int r = 0; r < mach.video().Rows(); ++r)
            for (int c = 0; c < mach.video().Columns(); ++c) {
                // Cells are written straight into video memory, character byte first and attribute
                // byte after it, so the cursor, the window and the current attribute are neither
                // used nor changed.
                mach.mem().SetByte(mach.video().Cell(c, r), 'x');
                mach.mem().SetByte(mach.video().Cell(c, r) + 1, 0x07);
            }
    }

    pc::Machine m_{testpc::HeadlessConfig()};
    AnsiSettings settings_;
    AnsiScreen screen_{settings_, &m_.crt()};
    AnsiParser parser_{screen_};
};

// What the parser recognises, as a record of the operations it calls: T text, C a control,
// S a sequence (final byte, then each parameter, "-" for an omitted one, then the raw bytes),
// A an abandoned sequence.
class Recorder final : public AnsiOps {
  public:
    void Text(const uint8_t* p, size_t n) override {
        events += "T(" + std::string(reinterpret_cast<const char*>(p), n) + ")";
    }
    void Control(uint8_t c) override { events += "C(" + std::to_string(c) + ")"; }
    void Sequence(const AnsiSequence& s) override {
        events += "S(" + std::string(1, char(s.final));
        for (int i = 0; i < s.count; ++i)
            events += s.omitted[i] ? " -" : " " + std::to_string(s.value[i]);
        events += " " + Escaped(s.raw, s.raw_len) + ")";
    }
    void Abandoned(const uint8_t* p, size_t n) override { events += "A(" + Escaped(p, n) + ")"; }

    std::string events;

  private:
    static std::string Escaped(const uint8_t* p, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += p[i] == 27 ? std::string("^") : std::string(1, char(p[i]));
        return out;
    }
};

struct ParserCase {
    const char* name;
    std::string_view input;
    const char* events;
};

TEST(AnsiParser, RecognisesWhatComes) {
    const ParserCase cases[] = {
        {"plain text is one run", "Hello, world", "T(Hello, world)"},
        {"controls the screen acts on stay text", "a\bb\rc\x01", "T(a\bb\rc\x01)"},
        {"LF, FF and BEL end a run", "a\nb\fc\ad", "T(a)C(10)T(b)C(12)T(c)C(7)T(d)"},
        {"position", "\x1b[5;10H", "S(H 5 10 ^[5;10H)"},
        {"no parameters", "\x1b[m", "S(m - ^[m)"},
        {"omitted first", "\x1b[;7H", "S(H - 7 ^[;7H)"},
        {"private markers", "\x1b[?5;=6h", "S(h 5 6 ^[?5;=6h)"},
        {"too big for 16 bits", "\x1b[40000C", "S(C - ^[40000C)"},
        {"five digits kept", "\x1b[0000007C", "S(C 0 ^[0000007C)"},
        {"five parameters", "\x1b[0;1;5;35;42m", "S(m 0 1 5 35 42 ^[0;1;5;35)"},
        {"sixth parameter abandons", "\x1b[1;2;3;4;5;6m", "A(^[1;2;3;4;)T(6m)"},
        {"empty parameter abandons", "\x1b[1;;2H", "A(^[1;;)T(2H)"},
        {"ESC and no bracket", "\x1bxy", "A(^x)T(y)"},
        {"ESC ESC", "\x1b\x1b[m", "A(^^)T([m)"},
        {"a control as the final byte", "\x1b[\x0c", "S(\f - ^[\f)"},
        {"text on both sides", "a\x1b[1mb", "T(a)S(m 1 ^[1m)T(b)"},
    };
    for (const auto& c : cases) {
        Recorder r;
        AnsiParser parser(r);
        parser.Push(c.input);
        EXPECT_EQ(r.events, c.events) << c.name;
        EXPECT_TRUE(parser.InGround()) << c.name;
    }
}

// A sequence split anywhere reaches the table as it does whole; a run is cut where the writes
// are cut and nowhere else.
TEST(AnsiParser, KeepsItsPlaceBetweenPushes) {
    std::string_view s = "ab\x1b[12;34HA\x1b[1;33;44mB\x1bq";
    Recorder whole;
    AnsiParser(whole).Push(s);
    for (size_t cut = 1; cut < s.size(); ++cut) {
        Recorder r;
        AnsiParser parser(r);
        parser.Push(s.substr(0, cut));
        parser.Push(s.substr(cut));
        std::string joined = r.events;
        for (size_t at; (at = joined.find(")T(")) != std::string::npos;) joined.erase(at, 3);
        std::string want = whole.events;
        for (size_t at; (at = want.find(")T(")) != std::string::npos;) want.erase(at, 3);
        EXPECT_EQ(joined, want) << "cut at " << cut;
    }
    Recorder r;
    AnsiParser parser(r);
    parser.Push("\x1b[1");
    EXPECT_FALSE(parser.InGround());
    parser.Reset();
    parser.Push("m");
    EXPECT_EQ(r.events, "T(m)");
}

// The cursor expected after input that starts at the top left; x is the column and y the row.
struct CursorCase {
    const char* name;
    std::string_view input;
    int x, y;
};

TEST_F(AnsiEmulatorTest, CursorCommands) {
    const CursorCase cases[] = {
        {"position", "\x1b[5;10H", 10, 5},
        {"position with f", "\x1b[5;10f", 10, 5},
        {"home", "\x1b[5;10H\x1b[H", 1, 1},
        {"zeros are raised to 1", "\x1b[5;10H\x1b[0;0H", 1, 1},
        {"omitted row is 1", "\x1b[5;10H\x1b[;7H", 7, 1},
        {"private marker ignored", "\x1b[?5;6H", 6, 5},
        {"row outside the window", "\x1b[5;10H\x1b[26;1H", 10, 5},
        {"too big for 16 bits is 1", "\x1b[5;10H\x1b[3;40000H", 1, 3},
        {"only five digits kept", "\x1b[3;0000007H", 1, 3},
        {"up", "\x1b[10;10H\x1b[3A", 10, 7},
        {"up 0 is up 1", "\x1b[10;10H\x1b[0A", 10, 9},
        {"up past the top stops at row 1", "\x1b[10;10H\x1b[99A", 10, 1},
        {"down", "\x1b[10;10H\x1b[5B", 10, 15},
        {"down past the bottom stays", "\x1b[10;10H\x1b[99B", 10, 10},
        {"right", "\x1b[1;10H\x1b[C", 11, 1},
        {"right to the last column", "\x1b[1;10H\x1b[70C", 80, 1},
        {"right past the edge stays", "\x1b[1;10H\x1b[99C", 10, 1},
        {"left past the edge stops at 1", "\x1b[1;10H\x1b[99D", 1, 1},
        {"save and restore", "\x1b[5;7H\x1b[sHello\r\n\n\x1b[20;1H\x1b[u", 7, 5},
        {"restore without a save", "\x1b[5;7H\x1b[u", 1, 1},
        {"modes ignored", "\x1b[5;7H\x1b[=3h", 7, 5},
        {"text wraps at the edge", "\x1b[1;79Habc", 2, 2},
        {"backspace and return", "abc\b\bX\rY", 2, 1},
    };
    for (const auto& c : cases) {
        Fresh();
        crt().GotoXY(1, 1);
        Write(c.input);
        EXPECT_EQ(Cursor(), std::make_pair(c.x, c.y)) << c.name;
        EXPECT_TRUE(parser_.InGround()) << c.name;
    }
}

// Row gives the screen's glyphs as UTF-8 without trailing blanks, so ESC, code 27, reads back as
// an arrow.
struct TextCase {
    const char* name;
    std::string_view input;
    const char* row1;
};

TEST_F(AnsiEmulatorTest, WhatIsShownAsText) {
    const TextCase cases[] = {
        {"ESC and a letter", "\x1bx", "←x"},
        {"empty parameter abandons", "\x1b[1;;2Hab", "←[1;;2Hab"},
        {"position report request", "\x1b[6n", "←[6n"},
        {"sixth parameter abandons, ten bytes kept", "\x1b[1;2;3;4;5;6m", "←[1;2;3;4;6m"},
        {"unknown final, ten bytes kept", "\x1b[12345678X", "←[12345678"},
        {"controls show as glyphs", "\x01\x1a\x7f", "☺→⌂"},
        {"backspace and return overwrite", "abc\bX\rY", "YbX"},
        {"a sequence leaves no text", "a\x1b[1;33;44mb\x1b[0Kc", "abc"},
    };
    for (const auto& c : cases) {
        Fresh();
        crt().ClrScr();
        Write(c.input);
        EXPECT_EQ(Row(1), c.row1) << c.name;
        EXPECT_TRUE(parser_.InGround()) << c.name;
    }
}

TEST_F(AnsiEmulatorTest, SequenceSpansWrites) {
    std::string_view s = "\x1b[12;34HA\x1b[1;33;44mB";
    for (char c : s) Write(std::string_view(&c, 1));
    EXPECT_EQ(CharAt(34, 12), 'A');
    EXPECT_EQ(CharAt(35, 12), 'B');
    EXPECT_EQ(AttrAt(35, 12), 0x1E);
    EXPECT_EQ(Cursor(), std::make_pair(36, 12));
}

// Screen filled with 'x', cursor at column 10 of row 5, then the sequence. Each letter of the
// map is a row: F full, E empty, L columns 1-9 kept, R columns 11-80 kept.
struct EraseCase {
    const char* name;
    bool from_cursor;
    std::string_view input;
    const char* rows;
    int x, y;
};

TEST_F(AnsiEmulatorTest, EraseCommands) {
    const EraseCase cases[] = {
        {"K means the whole row", false, "\x1b[K", "FFFFEFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"0K to the end", false, "\x1b[0K", "FFFFLFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"1K from the start", false, "\x1b[1K", "FFFFRFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"2K", false, "\x1b[2K", "FFFFEFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"3K nothing", false, "\x1b[3K", "FFFFFFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"K from the cursor", true, "\x1b[K", "FFFFLFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"J clears and homes", false, "\x1b[J", "EEEEEEEEEEEEEEEEEEEEEEEEE", 1, 1},
        {"0J to the end", false, "\x1b[0J", "FFFFLEEEEEEEEEEEEEEEEEEEE", 10, 5},
        {"1J from the start", false, "\x1b[1J", "EEEERFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"2J", false, "\x1b[2J", "EEEEEEEEEEEEEEEEEEEEEEEEE", 1, 1},
        {"5J nothing", false, "\x1b[5J", "FFFFFFFFFFFFFFFFFFFFFFFFF", 10, 5},
        {"J from the cursor", true, "\x1b[J", "FFFFLEEEEEEEEEEEEEEEEEEEE", 10, 5},
        {"form feed", false, "\x0c", "EEEEEEEEEEEEEEEEEEEEEEEEE", 1, 1},
    };
    const std::string full(80, 'x');
    for (const auto& c : cases) {
        settings_.erase_from_cursor = c.from_cursor;
        FillScreen();
        crt().GotoXY(10, 5);
        Write(c.input);
        for (int r = 1; r <= 25; ++r) {
            std::string want;
            switch (c.rows[r - 1]) {
                case 'F':
                    want = full;
                    break;
                case 'L':
                    want = full.substr(0, 9);
                    break;
                case 'R':
                    want = std::string(10, ' ') + full.substr(10);
                    break;
                default:
                    break;
            }
            EXPECT_EQ(Row(r), want) << c.name << ", row " << r;
        }
        EXPECT_EQ(Cursor(), std::make_pair(c.x, c.y)) << c.name;
    }
}

TEST_F(AnsiEmulatorTest, EraseUsesTheCurrentAttribute) {
    FillScreen();
    Write("\x1b[44m\x1b[5;10H\x1b[1K\x1b[7;10H\x1b[0K");
    EXPECT_EQ(AttrAt(1, 5), 0x17);
    EXPECT_EQ(AttrAt(10, 5), 0x17);
    EXPECT_EQ(AttrAt(11, 5), 0x07);
    EXPECT_EQ(AttrAt(9, 7), 0x07);
    EXPECT_EQ(AttrAt(80, 7), 0x17);
}

// The low four bits of attr are the foreground, with 8 for bold, the next three the background,
// and the top bit blinks.
struct RenditionCase {
    const char* name;
    bool no_blink;
    std::string_view input;
    uint8_t attr;
};

TEST_F(AnsiEmulatorTest, SetRendition) {
    const RenditionCase cases[] = {
        {"reset", false, "\x1b[44;31m\x1b[m", 0x07},
        {"bold yellow on blue", false, "\x1b[1;33;44m", 0x1E},
        {"reversed, bold and blink bit", false, "\x1b[1;33;44m\x1b[7m", 0xE9},
        {"reversed without blink", true, "\x1b[1;33;44m\x1b[7m", 0x69},
        {"foreground", false, "\x1b[31m", 0x04},
        {"bold persists over colours", false, "\x1b[1m\x1b[32m", 0x0A},
        {"underline is bold", false, "\x1b[4m", 0x0F},
        {"blink", false, "\x1b[5m", 0x87},
        {"hidden", false, "\x1b[8m", 0x00},
        {"colour under reverse", false, "\x1b[7m\x1b[31m", 0x40},
        {"bold under reverse", false, "\x1b[7m\x1b[1m", 0x78},
        {"reverse off", false, "\x1b[7m\x1b[27m", 0x07},
        {"black on grey", false, "\x1b[47;30m", 0x70},
        {"omitted parameter is 0", false, "\x1b[1;m", 0x07},
        {"unknown value", false, "\x1b[36;99m", 0x03},
        {"five parameters", false, "\x1b[0;1;5;35;42m", 0xAD},
    };
    for (const auto& c : cases) {
        Fresh();
        settings_.reverse_no_blink = c.no_blink;
        crt().SetTextAttr(0x07);
        Write(c.input);
        EXPECT_EQ(crt().TextAttr(), c.attr) << c.name;
    }
}

TEST_F(AnsiEmulatorTest, TextTakesTheAttribute) {
    Write("\x1b[1;33;44mA\x1b[0mB");
    EXPECT_EQ(AttrAt(1, 1), 0x1E);
    EXPECT_EQ(AttrAt(2, 1), 0x07);
}

TEST_F(AnsiEmulatorTest, LineFeedScrollsInABlackBackground) {
    Write("\x1b[1;37;44m\x1b[25;1Hbottom\r\n");
    EXPECT_EQ(Row(24), "bottom");
    EXPECT_EQ(AttrAt(1, 24), 0x1F);
    EXPECT_EQ(AttrAt(1, 25), 0x0F);
    EXPECT_EQ(AttrAt(80, 25), 0x0F);
    EXPECT_EQ(crt().TextAttr(), 0x1F);
    EXPECT_EQ(Cursor(), std::make_pair(1, 25));
}

TEST_F(AnsiEmulatorTest, BellPlaysTwoTonesAndShowsNothing) {
    auto before = m_.clock().Now().ns_since_midnight;
    Write("\a");
    EXPECT_EQ(m_.clock().Now().ns_since_midnight - before, 250'000'000);
    EXPECT_EQ(m_.SpeakerHz(), 0u);
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Cursor(), std::make_pair(1, 1));
}

TEST_F(AnsiEmulatorTest, UnknownCommandKeepsFormFeedAndBell) {
    Write("abc\x1b[\x0c");
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Cursor(), std::make_pair(1, 1));
    auto before = m_.clock().Now().ns_since_midnight;
    Write("\x1b[\a");
    EXPECT_EQ(m_.clock().Now().ns_since_midnight - before, 250'000'000);
    EXPECT_EQ(Row(1), "←[");
}

TEST_F(AnsiEmulatorTest, ModeSetWhenNotIgnored) {
    settings_.ignore_modes = false;
    Write("\x1b[=1h");
    EXPECT_EQ(m_.video().Columns(), 40);
    EXPECT_EQ(settings_.screen_width, 40);
    Write("\x1b[=3l");
    EXPECT_EQ(m_.video().Columns(), 80);
    EXPECT_EQ(settings_.screen_width, 80);
    Write("\x1b[=4h");
    EXPECT_EQ(m_.video().Columns(), 80);
}

// The rows of the status bar lie outside the text window: nothing the caller's text does may
// reach them.
TEST_F(AnsiEmulatorTest, StaysInsideTheTextWindow) {
    FillScreen();
    crt().Window(1, 3, 80, 25);
    Write("\x1b[2J");
    EXPECT_EQ(Row(1), std::string(80, 'x'));
    EXPECT_EQ(Row(2), std::string(80, 'x'));
    EXPECT_EQ(Row(3), "");
    Write("\x1b[1;1H");
    EXPECT_EQ(m_.video().CursorRow(), 2);
    Write("\x1b[99A\x1b[1J\x0c");
    for (int i = 0; i < 30; ++i) Write("line\r\n");
    Write("\x1b[0J");
    EXPECT_EQ(Row(1), std::string(80, 'x'));
    EXPECT_EQ(Row(2), std::string(80, 'x'));
    EXPECT_EQ(Row(24), "line");
    EXPECT_EQ(Cursor(), std::make_pair(1, 23));
}

struct EdgeCase {
    const char* name;
    std::string_view input;
    int x, y;
    const char* row1;
    const char* row2;
};

TEST_F(AnsiEmulatorTest, StayAtEdge) {
    settings_.stay_at_edge = true;
    const EdgeCase cases[] = {
        {"stays on the row", "\x1b[1;80HA", 80, 1, "", ""},
        {"next character overwrites", "\x1b[1;80HAB", 80, 1, "", ""},
        {"return is plain", "\x1b[1;80H\r", 1, 1, "", ""},
        {"backspace does not climb a row", "\x1b[2;80H\b", 79, 2, "", ""},
        {"not at the edge", "\x1b[1;79HAB", 80, 1, "", ""},
    };
    for (const auto& c : cases) {
        crt().ClrScr();
        Write(c.input);
        EXPECT_EQ(Cursor(), std::make_pair(c.x, c.y)) << c.name;
        EXPECT_EQ(Row(2), c.row2) << c.name;
    }
    EXPECT_EQ(CharAt(79, 1), 'A');
    EXPECT_EQ(CharAt(80, 1), 'B');
    // At the bottom the write still scrolls, and the cursor follows the row it wrote.
    crt().ClrScr();
    Write("\x1b[25;80HZ");
    EXPECT_EQ(CharAt(80, 24), 'Z');
    EXPECT_EQ(Cursor(), std::make_pair(80, 24));
}

// The benchmark's stream must be art to the emulator, not escape sequences shown as text.
TEST_F(AnsiEmulatorTest, ArtStreamLeavesNoSequenceAsText) {
    std::string art = ansiart::MakeAnsiArt(256 * 1024);
    for (size_t at = 0; at < art.size(); at += 4096) {
        Write(std::string_view(art).substr(at, 4096));
        for (int r = 1; r <= 25; ++r)
            ASSERT_EQ(Row(r).find("←"), std::string::npos) << "after byte " << at << ": " << Row(r);
    }
}

struct AdapterCase {
    const char* name;
    pc::VideoAdapter adapter;
    int extended_rows;
};

TEST(ToggleScreenLines, SwitchesByAdapter) {
    const AdapterCase cases[] = {
        {"vga", pc::VideoAdapter::kVga, 50},
        {"ega", pc::VideoAdapter::kEga, 43},
        {"cga", pc::VideoAdapter::kCga, 25},
    };
    for (const auto& c : cases) {
        auto config = testpc::HeadlessConfig();
        config.adapter = c.adapter;
        pc::Machine m(std::move(config));
        ExtendedLines = false;
        BarVisible = false;
        MonoScreen = false;
        AnsiEmulatorInit();
        pc::Crt& crt = pc::TheCrt();
        AnsiWrite("\x1b[1;33;44mtext");

        ToggleScreenLines();
        EXPECT_EQ(m.video().Rows(), c.extended_rows) << c.name;
        EXPECT_EQ(ExtendedLines, c.extended_rows != 25) << c.name;
        EXPECT_EQ(crt.WindTop(), 0) << c.name;
        EXPECT_EQ(crt.WindBottom(), c.extended_rows - 1) << c.name;
        EXPECT_EQ(crt.TextAttr(), 0x1E) << c.name;
        EXPECT_EQ(Row(1), "") << c.name;

        ToggleScreenLines();
        EXPECT_EQ(m.video().Rows(), 25) << c.name;
        EXPECT_FALSE(ExtendedLines) << c.name;
        EXPECT_EQ(crt.WindBottom(), 24) << c.name;
        EXPECT_EQ(crt.TextAttr(), 0x1E) << c.name;
    }
    ExtendedLines = false;
}

TEST_F(AnsiEmulatorTest, ExtendedLinesEraseToTheRealBottom) {
    ToggleScreenLines();
    ASSERT_EQ(m_.video().Rows(), 50);
    // Filled after the switch, so that all 50 rows hold text and an erase that stopped at row 25
    // would leave row 30 full.
    FillScreen();
    AnsiWrite("\x1b[10;1H\x1b[0J");
    EXPECT_EQ(Row(9), std::string(80, 'x'));
    EXPECT_EQ(Row(30), "");
    EXPECT_EQ(Row(50), "");
    ToggleScreenLines();
}

}  // namespace

// Plain text goes to the screen unit in runs; the screen and the cursor end as they would
// with every character written on its own, wrapping at the window's edge and scrolling at its
// bottom. (A line feed is the emulator's own, so it is not among them.)
TEST_F(AnsiEmulatorTest, PlainTextInRunsIsTheSameAsCharacterByCharacter) {
    struct WindowCase {
        int x1, y1, x2, y2, start_x, start_y;
    };
    const WindowCase windows[] = {{1, 1, 80, 25, 1, 1},
                                  {1, 1, 80, 25, 75, 25},
                                  {10, 5, 30, 9, 15, 4},
                                  {1, 3, 80, 25, 80, 25}};
    std::string text;
    unsigned seed = 1;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        unsigned r = (seed >> 16) % 40;
        // Controls the unit shows as glyphs, and the upper half, among the letters.
        text += r == 0   ? '\r'
                : r == 1 ? '\b'
                : r == 2 ? '\x01'
                : r == 3 ? '\xDB'
                         : char('A' + r % 26);
    }
    for (const WindowCase& w : windows) {
        auto run = [&](bool whole) {
            FillScreen();
            crt().Window(w.x1, w.y1, w.x2, w.y2);
            crt().GotoXY(w.start_x - w.x1 + 1, w.start_y - w.y1 + 1);
            crt().SetTextAttr(0x1E);
            if (whole) {
                Write(text);
            } else {
                for (char c : text) crt().WriteChar(uint8_t(c));
            }
            std::string screen;
            for (int r = 1; r <= 25; ++r) screen += Row(r) + "\n";
            return std::make_tuple(screen, Cursor(), AttrAt(w.x1, w.y2));
        };
        EXPECT_EQ(run(true), run(false)) << w.x1 << "," << w.y1 << " " << w.x2 << "," << w.y2;
    }
}
