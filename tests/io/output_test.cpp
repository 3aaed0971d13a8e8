/*
 * Checks the output operations on the local screen and the helpers that build their text: colour
 * sequences, bar codes, padding, number formatting and cursor shapes. The drawing tests send text
 * and read characters and attributes back from the screen, with rows and columns counted from 1.
 * Each test boots first, but inside a test the cursor and the current colour carry over from one
 * call to the next, so the order of the calls matters.
 */
#include "io/output.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "door/drop_file.h"
#include "pc/video.h"
#include "support/door_fixture.h"

namespace {

class OutputTest : public testpc::DoorFixture {
  protected:
    void SetUp() override { Boot(); }
};

TEST_F(OutputTest, AnsiColourTable) {
    // The sequences lack their closing "m" so that a background can still be joined on. PC and
    // ANSI number the colours differently: PC blue is 1 and gives 34, PC red is 4 and gives 31.
    // From 128 on, blinking (5) replaces the leading reset (0).
    const std::pair<int, const char*> cases[] = {
        {0, "0;30"},    {1, "0;34"},    {2, "0;32"},    {3, "0;36"},    {4, "0;31"},
        {5, "0;35"},    {6, "0;33"},    {7, "0;37"},    {8, "0;1;30"},  {9, "0;1;34"},
        {10, "0;1;32"}, {11, "0;1;36"}, {12, "0;1;31"}, {13, "0;1;35"}, {14, "0;1;33"},
        {15, "0;1;37"}, {128, "5;30"},  {129, "5;34"},  {143, "5;1;37"}};
    for (const auto& [colour, params] : cases)
        EXPECT_EQ(AnsiColour(uint8_t(colour)), std::string("\x1b[") + params) << colour;
    // False opens a sequence of its own; true continues one that is already open.
    EXPECT_EQ(AnsiBackground(4, false), "\x1b[41");
    EXPECT_EQ(AnsiBackground(1, true), ";44");
}

// A code is a bar and two digits. 21 is blinking colour 1, 44 is background 4, and 51 takes the
// first configured string. 17 is swallowed without effect, whereas 60 stays as text. With ANSI
// off, a known code is removed and nothing takes its place.
TEST_F(OutputTest, BarCodes) {
    Config.SetColourString(1, "\x1b[0;36m");
    const struct {
        const char* text;
        bool ansi;
        const char* expanded;
    } cases[] = {
        {"|07Hi", true, "\x1b[0;37mHi"},
        {"|07Hi", false, "Hi"},
        {"|7x", true, "|7x"},
        {"|60", true, "|60"},
        {"a|", true, "a|"},
        {"|21", true, "\x1b[5;34m"},
        {"|20", true, "\x1b[5;30m"},
        {"|44", true, "\x1b[41m"},
        {"|17x", true, "x"},
        {"|17x", false, "x"},
        {"|51!", true, "\x1b[0;36m!"},
        {"||07", true, "|\x1b[0;37m"},
        {"|15|", true, "\x1b[0;1;37m|"},
    };
    for (const auto& c : cases) {
        AnsiMode = c.ansi;
        EXPECT_EQ(ExpandBarCodes(c.text), c.expanded) << c.text;
    }
}

TEST_F(OutputTest, ColourOperationsDrawLocally) {
    AnsiMode = true;
    SetColourPair(7, 0);
    SendText("A");
    SetColour(14);
    SendText("B");
    // This sequence carries no reset, so the bright bit of colour 14 survives: 0x84 with 0x08
    // added is 0x8C.
    SetColour(128 + 4);
    SendText("C");
    EXPECT_EQ(testpc::AttrAt(1, 1), 0x07);
    EXPECT_EQ(testpc::AttrAt(2, 1), 0x0E);
    EXPECT_EQ(testpc::AttrAt(3, 1), 0x8C);  // blinking keeps the bold it had

    AnsiMode = false;
    // Without ANSI the colour change is ignored on the local screen too, but the cursor move below
    // still works.
    SetColour(12);
    SendText("D");
    EXPECT_EQ(testpc::AttrAt(4, 1), 0x8C);
    GotoXY(5, 12);
    SendText("E");
    EXPECT_EQ(testpc::CharAt(5, 12), 'E');
}

TEST_F(OutputTest, LinesAndClear) {
    SendLine("one");
    SendText("two");
    SendNewLine();
    SendLine(std::string(300, 'x'));  // cut to 255 before the line end is added
    EXPECT_EQ(testpc::Row(1), "one");
    EXPECT_EQ(testpc::Row(2), "two");
    EXPECT_EQ(testpc::Row(3), std::string(80, 'x'));
    // 255 characters fill three rows of 80 and leave 15.
    EXPECT_EQ(testpc::Row(6), std::string(15, 'x'));
    ClearScreen();
    EXPECT_EQ(testpc::Row(1), "");
    EXPECT_EQ(pc::M().video().CursorRow(), 0);
}

// A number's width is a minimum and never cuts digits, but the padding functions do cut. Centring
// puts the odd character on the right and drops it there as well: seven characters cut to four
// lose one on the left and two on the right.
TEST_F(OutputTest, Formatting) {
    EXPECT_EQ(IntToStr(42, 5), "   42");
    EXPECT_EQ(IntToStr(-7, 0), "-7");
    EXPECT_EQ(IntToStr(123456, 3), "123456");
    EXPECT_EQ(RealToStr(3.14159, 7, 2), "   3.14");
    EXPECT_EQ(PadRight("abc", 5, '.'), "abc..");
    EXPECT_EQ(PadRight("abcdef", 3, ' '), "abc");
    EXPECT_EQ(PadCentre("ab", 5, '*'), "*ab**");
    EXPECT_EQ(PadCentre("abcdefg", 4, '*'), "bcde");
    EXPECT_EQ(PadCentre("abcdef", 3, '*'), "bcd");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(42), "42");
}

TEST_F(OutputTest, CursorShapes) {
    pc::Video& v = pc::M().video();
    // The rows form one sequence. N hides the cursor without being remembered, and the unknown x
    // leaves the shape and letter of the H before it.
    const struct {
        char letter;
        uint8_t start, end;
        char remembered;
    } cases[] = {{'b', 0, 7, 'b'},
                 {'N', 0x20, 0, 'b'},
                 {'H', 4, 7, 'H'},
                 {'x', 4, 7, 'H'},
                 {'U', 6, 7, 'U'}};
    for (const auto& c : cases) {
        CursorShape(c.letter);
        EXPECT_EQ(v.CursorStart(), c.start) << c.letter;
        EXPECT_EQ(v.CursorEnd(), c.end) << c.letter;
        EXPECT_EQ(RememberedCursorLetter(), c.remembered) << c.letter;
    }
    // The last row left a visible cursor, so it is hidden again for this check.
    CursorShape('N');
    EXPECT_TRUE(v.CursorHidden());
}

}  // namespace
