/*
 * Checks the two-row status bar at the top of the local screen and the text window beneath it. The
 * fixture builds a headless machine, initialises the emulator, bar, output and key input in that
 * order, and then resets the session and the clock values. Tests place the cursor or fill in
 * Session, call BarShowPage, BarDraw or BarMark, and read back characters, attributes, window
 * limits and cursor. Page numbers 1 to 9 draw a page and 10 removes the bar. Session, BarPage,
 * BarVisible and the bar's colours are globals, so the order of calls within a test matters.
 */
#include "console/status_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "console/ansi_emulator.h"
#include "door/drop_file.h"
#include "io/key_input.h"
#include "io/output.h"
#include "support/test_pc.h"

namespace {

using testpc::AttrAt;
using testpc::CharAt;
using testpc::Row;

std::string Spaces(int n) {
    return std::string(size_t(n), ' ');
}

class StatusBarTest : public ::testing::Test {
  protected:
    // The adapter must be known when m_ is constructed, so it is a constructor argument; the
    // monochrome fixture passes its own.
    explicit StatusBarTest(pc::VideoAdapter adapter = pc::VideoAdapter::kVga)
        : m_(Config(adapter)) {
        AnsiEmulatorInit();
        StatusBarInit();
        OutputInit();
        KeyInputInit();
        Session = SessionInfo{};
        // A call started at the clock's time with 45 minutes, so the minutes on page 2
        // take their usual three columns.
        StartTime = ReadClock();
        MinuteAllowance = 45;
    }

    // Static because it runs in the member initialiser list, before m_ exists.
    static pc::MachineConfig Config(pc::VideoAdapter adapter) {
        auto c = testpc::HeadlessConfig();
        c.adapter = adapter;
        return c;
    }
    static pc::Crt& crt() { return pc::TheCrt(); }
    // The cursor on the screen, 1-based, whatever the window.
    std::pair<int, int> ScreenCursor() {
        return {m_.video().CursorCol() + 1, m_.video().CursorRow() + 1};
    }

    pc::Machine m_;
};

TEST_F(StatusBarTest, FirstPageShrinksTheTextAreaUnderTheCursor) {
    // Bold yellow on blue: ANSI 33 is PC colour 6, bold adds 8, and ANSI 44 is PC blue, 1, which
    // gives the attribute 0x1E expected below.
    AnsiWrite("\x1b[1;33;44m\x1b[10;5H");
    CursorShape('B');
    BarShowPage(1);
    EXPECT_TRUE(BarVisible);
    EXPECT_EQ(BarPage, 1);
    // Window limits count from 0, so 2 to 24 are screen rows 3 to 25.
    EXPECT_EQ(crt().WindTop(), 2);
    EXPECT_EQ(crt().WindBottom(), 24);
    EXPECT_EQ(ScreenCursor(), std::make_pair(5, 10));
    EXPECT_EQ(crt().TextAttr(), 0x1E);
    EXPECT_FALSE(m_.video().CursorHidden());
    EXPECT_EQ(m_.video().CursorStart(), 0);

    // Forty lines overflow the 23-row window and scroll it. The scroll, the clear and the home
    // position must all stay inside the window, so the bar survives and home is screen row 3.
    for (int i = 0; i < 40; ++i) AnsiWrite("scrolled\r\n");
    AnsiWrite("\x1b[2J\x1b[1;1H");
    EXPECT_EQ(Row(1).substr(0, 7), " User [");
    EXPECT_EQ(Row(2).substr(0, 10), " Comment [");
    EXPECT_EQ(ScreenCursor(), std::make_pair(1, 3));
}

TEST_F(StatusBarTest, CursorUnderTheBarGoesToTheFirstTextRow) {
    AnsiWrite("\x1b[2;7H");
    BarShowPage(5);
    // Only the row changes: column 7 is kept.
    EXPECT_EQ(ScreenCursor(), std::make_pair(7, 3));
}

TEST_F(StatusBarTest, CaretsSwitchTheHighlight) {
    BarShowPage(5);
    EXPECT_EQ(Row(1),
              " Alt: [C]hat    Send [G]arbage    [H]ang Up    [Q]uit Door    Clean [S]creen");
    EXPECT_EQ(Row(2), "      [T]ype File    [Z]end File  [J]ump 2 Dos [L]ockout");
    EXPECT_EQ(AttrAt(7, 1), 0x70);  // "[" black on light grey
    EXPECT_EQ(AttrAt(8, 1), 0x74);  // "C" red
    EXPECT_EQ(AttrAt(9, 1), 0x70);
    EXPECT_EQ(AttrAt(80, 1), 0x70);  // the rest of the row in the bar's colour
    EXPECT_EQ(AttrAt(80, 2), 0x70);
    EXPECT_FALSE(BarHighlightOn);

    // One flag for all lines: an odd number of carets carries into the next line.
    BarDraw("a^b", "c^d");
    // A caret takes no column. The first turns the highlight on, so "b" lands in column 2 in red
    // and "c" starts the next row still red; the second turns it off before "d".
    EXPECT_EQ(AttrAt(2, 1), 0x74);
    EXPECT_EQ(AttrAt(1, 2), 0x74);
    EXPECT_EQ(AttrAt(2, 2), 0x70);
}

TEST_F(StatusBarTest, RemoveBlanksInTheCallersColour) {
    AnsiWrite("\x1b[44mcaller");
    std::string before = pc::host::ScreenText(m_.mem(), m_.video());
    // With no bar up, removing it must leave the caller's text alone.
    BarShowPage(10);
    EXPECT_EQ(pc::host::ScreenText(m_.mem(), m_.video()), before);
    EXPECT_FALSE(BarVisible);
    EXPECT_EQ(crt().WindTop(), 0);

    AnsiWrite("\x1b[12;4H");
    BarShowPage(3);
    BarShowPage(10);
    EXPECT_FALSE(BarVisible);
    // 10 is a request to remove and not a page, so BarPage keeps the last page shown.
    EXPECT_EQ(BarPage, 3);
    EXPECT_EQ(crt().WindTop(), 0);
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Row(2), "");
    // The blanked rows take the caller's attribute, light grey 7 on the blue set by the first
    // AnsiWrite, and not the bar's grey.
    EXPECT_EQ(AttrAt(1, 1), 0x17);
    EXPECT_EQ(AttrAt(80, 2), 0x17);
    EXPECT_EQ(ScreenCursor(), std::make_pair(4, 12));
    // The window covers the whole screen again, so the window row equals the screen row.
    EXPECT_EQ(crt().WhereY(), 12);

    BarShowPage(2);
    EXPECT_TRUE(BarVisible);
    EXPECT_EQ(crt().WindTop(), 2);
    EXPECT_EQ(ScreenCursor(), std::make_pair(4, 12));
}

TEST_F(StatusBarTest, OtherPageNumbersDoNothing) {
    // 0 and 11 lie just outside the accepted numbers, 1 to 10.
    for (int page : {0, 11, 255}) BarShowPage(page);
    EXPECT_FALSE(BarVisible);
    EXPECT_EQ(BarPage, 0);
    EXPECT_EQ(Row(1), "");
}

struct PageCase {
    int page;
    std::string line1, line2;
};

TEST_F(StatusBarTest, PagesShowTheCallersRecord) {
    Session.SetUserName("Bob");
    Session.SetLocation("Oslo");
    Session.SetComment("hi");
    Session.SetSecurityLevel(100);
    Session.SetUploadCount(3);
    // Page 2 shows whole millions of bytes, rounded down: 999,999 gives 0 and 1,000,000 gives 1.
    Session.SetUploadBytes(999'999);
    Session.SetDownloadCount(4);
    Session.SetDownloadBytes(1'000'000);
    Session.SetMessagesPosted(12);
    Session.SetMessagesReceived(5);
    Session.SetCallCount(77);
    Session.SetUploadWeek(-5);
    Session.SetUploadMonth(123456789);
    Session.SetByteCredit(2'000'000'000);
    Session.SetDownloadWeek(0);
    Session.SetDownloadMonth(1);
    Session.SetFileCredit(-32768);
    Session.SetBaudRate(115200);
    Session.SetLockRate(38400);
    Session.SetTopUploadCps(1650);
    Session.SetTopDownloadCps(99);
    Session.SetLastDate("12-20-26");
    Session.SetFirstDate("01-01-90");
    Session.SetLastTime("23:59:00");
    Session.SetBirthDate("07-04-70");
    // No time has passed since the start, so page 2 shows the full allowance of 42 minutes.
    StartTime = ReadClock();
    MinuteAllowance = 42;

    // The padding spells out the field widths: 3 + 27 and 4 + 26 make 30 for name and location,
    // and 2 + 43 makes 45 for the comment. Page 5 is checked in the caret test.
    const PageCase cases[] = {
        {1, " User [Bob" + Spaces(27) + "][Oslo" + Spaces(26) + "]  Vip [ ]",
         " Comment [hi" + Spaces(43) + "]  Help F5-F8   Chat [ ]"},
        {2, " LvL [100] UL(#/Mb) [    3/    0] Posted  [   12] Calls [   77]",
         " Min [ 42] DL(#/Mb) [    4/    1] Recived [    5] Kill User [ ]"},
        {3, " UL Week [         -5]      UL Month [  123456789]      Byte Cred [ 2000000000]",
         " DL Week [          0]      DL Month [          1]      File Cred [     -32768]"},
        // Six digits of baud rate widen their field and push the rest of the line right.
        {4, " Baud rate  [115200] Top UL CPS [1650] Lastdate [12-20-26] First date [01-01-90]",
         " Lock rate [ 38400] Top DL CPS [  99] Lasttime [23:59:00] Birthdate  [07-04-70]"},
        {6, " Shift: [↑] Inc Time 1 Min    [→] Inc Time 5 Min    To Inc Acx 5 [Page Up]",
         "        [↓] Dec Time 1 Min    [←] Dec Time 5 Min    To Dec Acx 5 [Page Down]"},
        {7, " Shift: [Insert] Toggle Vip  User    [Home] Will Send Bell To Wpke User Up ;)",
         "        [Delete] Toggle Kill User    [End]  Toggle 25/43/50 Screen Lines Mode"},
        {8, " [F1]..[F4] Information  [F5] Help: Alt Keys  [F6] Help: Arrow/PgUp/PgDn Keys",
         " [F7] Help: Ins/Home/Del/End Keys  [F9] About Door  [F10] Removes The Bar"},
        {9, "", " ──[ Using ZEPHOR Version 2.67]──"},
    };
    // Pages are drawn over one another with no removal between them, so each must clear what the
    // last one left: the empty first line of page 9 follows a long one on page 8.
    for (const auto& c : cases) {
        BarShowPage(c.page);
        EXPECT_EQ(BarPage, c.page);
        EXPECT_EQ(Row(1), c.line1) << "page " << c.page;
        EXPECT_EQ(Row(2), c.line2) << "page " << c.page;
        EXPECT_FALSE(BarHighlightOn) << "page " << c.page;
    }
}

TEST_F(StatusBarTest, AboutPageHighlights) {
    DoorAboutLine = " The door's own line";
    BarShowPage(9);
    EXPECT_EQ(Row(1), " The door's own line");
    EXPECT_EQ(AttrAt(2, 2), 0x70);   // box line
    EXPECT_EQ(AttrAt(4, 2), 0x74);   // "["
    EXPECT_EQ(AttrAt(6, 2), 0x70);   // "Using"
    EXPECT_EQ(AttrAt(12, 2), 0x74);  // "ZEPHOR"
    // Column 18 is the blank after the six letters in columns 12 to 17, so this shows that the
    // highlight stops right behind the name.
    EXPECT_EQ(AttrAt(18, 2), 0x70);  // "Version"
    EXPECT_EQ(AttrAt(31, 2), 0x74);  // "]"
}

TEST_F(StatusBarTest, FlagMarksInTheirBoxes) {
    BarShowPage(1);
    EXPECT_EQ(CharAt(78, 1), ' ');
    EXPECT_EQ(CharAt(78, 2), ' ');
    Session.SetVipFlag(true);
    Session.SetChatRequested(true);
    Session.SetKillFlag(true);
    // Page 1 is already up; asking for it again must redraw it with the new flags.
    BarShowPage(1);
    EXPECT_EQ(CharAt(78, 1), 0x04);
    EXPECT_EQ(AttrAt(78, 1), 0xFA);  // blinking light green on light grey
    EXPECT_EQ(CharAt(78, 2), 0x04);
    // Blink 0x80, light grey ground 0x70 and light red 12 add up to 0xFC.
    EXPECT_EQ(AttrAt(78, 2), 0xFC);
    EXPECT_EQ(CharAt(79, 1), ']');
    BarShowPage(2);
    // The kill flag's box is on page 2, with its mark in column 62.
    EXPECT_EQ(CharAt(62, 2), 0x04);
    EXPECT_EQ(AttrAt(62, 2), 0xFC);
    EXPECT_EQ(CharAt(63, 2), ']');
}

TEST_F(StatusBarTest, MarkOutsideTheBarDrawsNothing) {
    AnsiWrite("\x1b[31m\x1b[5;9H");
    std::string before = pc::host::ScreenText(m_.mem(), m_.video());
    // The arguments are text colour, ground, column, row and text. These four calls miss the 80 by
    // 2 area by one: row 3, column 81, column 0 and row 0.
    BarMark(14, 1, 1, 3, "X");
    BarMark(14, 1, 81, 1, "X");
    BarMark(14, 1, 0, 1, "X");
    BarMark(14, 1, 1, 0, "X");
    EXPECT_EQ(pc::host::ScreenText(m_.mem(), m_.video()), before);

    // Starts inside the area and runs over its edge: X and Y fill columns 79 and 80, and Z is
    // dropped. Marks are drawn even with no page showing.
    BarMark(14, 1, 79, 2, "XYZ");
    EXPECT_EQ(CharAt(79, 2), 'X');
    EXPECT_EQ(CharAt(80, 2), 'Y');
    EXPECT_EQ(AttrAt(80, 2), 0x1E);
    EXPECT_EQ(Row(3), "");  // nothing wraps below the bar
    EXPECT_EQ(ScreenCursor(), std::make_pair(9, 5));
    EXPECT_EQ(crt().TextAttr(), 0x04);
}

TEST_F(StatusBarTest, LongLinesStopAtTheRightEdge) {
    // Text in row 3 would be overwritten if the 90 characters of the second line wrapped.
    AnsiWrite("\x1b[3;1Hcaller's first row");
    BarDraw(std::string(100, 'a'), std::string(90, 'b'));
    EXPECT_EQ(Row(1), std::string(80, 'a'));
    EXPECT_EQ(Row(2), std::string(80, 'b'));
    EXPECT_EQ(Row(3), "caller's first row");
}

TEST_F(StatusBarTest, LocalCursorSlot) {
    AnsiWrite("\x1b[1;32m\x1b[20;30H");
    SaveLocalCursor();
    AnsiWrite("\x1b[0m\x1b[1;1H");
    RestoreLocalCursor();
    EXPECT_EQ(crt().WhereX(), 30);
    EXPECT_EQ(crt().WhereY(), 20);
    EXPECT_EQ(crt().TextAttr(), 0x0A);

    // In a smaller window the place is not applied, the attribute is.
    AnsiWrite("\x1b[0m\x1b[2;2H");
    crt().Window(1, 1, 80, 10);
    crt().GotoXY(3, 4);
    // The slot still holds its values after the first restore. Saved row 20 does not exist in a
    // ten-row window, so the cursor stays at 3, 4 while the attribute returns to 0x0A, bold green.
    RestoreLocalCursor();
    EXPECT_EQ(crt().WhereX(), 3);
    EXPECT_EQ(crt().WhereY(), 4);
    EXPECT_EQ(crt().TextAttr(), 0x0A);
}

TEST_F(StatusBarTest, ScreenLinesSwitchKeepsTheBar) {
    BarShowPage(5);
    ToggleScreenLines();
    EXPECT_EQ(m_.video().Rows(), 50);
    EXPECT_EQ(crt().WindTop(), 2);
    // Row 50 counted from 0; the bar still takes the top two rows, which leaves 48 for text.
    EXPECT_EQ(crt().WindBottom(), 49);
    EXPECT_EQ(Row(1).substr(0, 11), " Alt: [C]ha");
    EXPECT_EQ(ScreenCursor(), std::make_pair(1, 3));
    // Sixty lines are more than the 48 rows, so the taller window must scroll without touching the
    // bar.
    for (int i = 0; i < 60; ++i) AnsiWrite("line\r\n");
    EXPECT_EQ(Row(1).substr(0, 11), " Alt: [C]ha");
    ToggleScreenLines();
    EXPECT_EQ(m_.video().Rows(), 25);
    EXPECT_EQ(crt().WindTop(), 2);
    EXPECT_EQ(crt().WindBottom(), 24);
    EXPECT_EQ(Row(2).substr(0, 10), "      [T]y");
    EXPECT_FALSE(ExtendedLines);
}

class MonoStatusBarTest : public StatusBarTest {
  protected:
    // The base constructor has already run StatusBarInit, so the colours set here are the ones in
    // force when a test draws.
    MonoStatusBarTest() : StatusBarTest(pc::VideoAdapter::kMono) {
        // As the door's start-up sets them on a monochrome screen.
        MonoScreen = true;
        BarBackground = 15;
        BarTextColour = 0;
        BarHighlightColour = 0;
    }
};

TEST_F(MonoStatusBarTest, BlackOnGreyWithBlackHighlights) {
    BarShowPage(5);
    // Ground 15 comes out as light grey without the blink bit, and the black highlight makes the
    // "C" look the same as its bracket.
    EXPECT_EQ(AttrAt(7, 1), 0x70);
    EXPECT_EQ(AttrAt(8, 1), 0x70);
}

struct MonoMarkCase {
    uint8_t fg, bg, attr;
};

// Ground 7 stays grey and forces black text, blinking for colours above 128. The other grounds,
// even 15, turn black, and the text colour rises to the top of its group of eight: 129 lies in
// 128..134, so it becomes 135, 0x87.
TEST_F(MonoStatusBarTest, MarkColoursAreRemapped) {
    const MonoMarkCase cases[] = {
        {0x8A, 7, 0xF0},   // on grey: blinking black
        {3, 7, 0x70},      // on grey: black
        {128, 7, 0x70},    // at most 128 gives black
        {0x8A, 15, 0x8F},  // otherwise on black: 136..142 to 143
        {3, 1, 0x07},      // 0..6 to 7
        {9, 1, 0x0F},      // 8..14 to 15
        {129, 0, 0x87},    // 128..134 to 135
        {7, 0, 0x07},      // others stay
        {15, 2, 0x0F},
    };
    for (const auto& c : cases) {
        BarMark(c.fg, c.bg, 10, 1, "*");
        // The casts make a failure print numbers; a uint8_t would be printed as a character.
        EXPECT_EQ(AttrAt(10, 1), c.attr) << int(c.fg) << " on " << int(c.bg);
    }
}

TEST_F(MonoStatusBarTest, ScreenLinesSwitchStaysMonochrome) {
    BarShowPage(8);
    ToggleScreenLines();
    // Mode 7 is the monochrome text mode; the switch must leave it at 25 rows with the bar still
    // in place.
    EXPECT_EQ(m_.video().Mode(), 7);
    EXPECT_EQ(m_.video().Rows(), 25);
    EXPECT_FALSE(ExtendedLines);
    EXPECT_EQ(Row(1).substr(0, 5), " [F1]");
    EXPECT_EQ(crt().WindTop(), 2);
}

}  // namespace
