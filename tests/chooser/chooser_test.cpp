/*
 * Runs the logon menu on the test machine, checking what it draws and how keys move its marker.
 * The drawing tests write the session and configuration, boot, start the door and then read rows
 * and attributes back from the screen. The marker test needs only a boot, since it passes its
 * state through LogonMenuRow.
 */
#include "chooser/chooser.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "io/output.h"
#include "support/door_fixture.h"

namespace {

using testpc::AttrAt;
using testpc::Row;

class ChooserTest : public testpc::DoorFixture {};

TEST_F(ChooserTest, MenuInItsColours) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    Boot();
    DoorStart();
    ASSERT_TRUE(AnsiMode);
    DrawLogonMenu();
    const std::pair<int, std::string> rows[] = {
        {1, ""},
        {2, std::string(16, ' ') + "SPEEDGATE V3.00"},
        {3, ""},
        {4, std::string(29, ' ') + "LOGON  : bORiNG"},
        {5, std::string(29, ' ') + "LOGON  : sLOW"},
        {6, std::string(29, ' ') + "LOGON  : nORMAL"},
        {7, std::string(29, ' ') + "LOGON  : fAST"},
        {8, std::string(29, ' ') + "LOGON  : uLTRA fAST!"},
        {9, ""},
        {10, std::string(20, ' ') + "Use the arrows to select the type of logon"},
        {11, ""},
    };
    for (const auto& [row, text] : rows) EXPECT_EQ(Row(row), text) << row;
    const std::pair<int, uint8_t> colours[] = {{2, 0x02}, {4, 0x02}, {5, 0x0A}, {6, 0x09},
                                               {7, 0x05}, {8, 0x0D}, {10, 0x0A}};
    // Columns count from 1: row 2 has 16 leading blanks, so its text starts at 17; column 30
    // starts the LOGON rows and falls inside the text of row 10.
    for (const auto& [row, attr] : colours) EXPECT_EQ(AttrAt(row == 2 ? 17 : 30, row), attr) << row;
}

TEST_F(ChooserTest, WithoutAnsiOnlyPositionsAreSent) {
    SessionInfo s = testpc::SampleSession();
    // Must precede WriteBoard, which passes this session on to the door.
    s.SetAnsiFlag(false);
    WriteBoard(s, testpc::SampleConfig());
    Boot();
    DoorStart();
    DrawLogonMenu();
    EXPECT_EQ(Row(6), std::string(29, ' ') + "LOGON  : nORMAL");
    // With ANSI this cell is 0x0D.
    EXPECT_EQ(AttrAt(30, 8), 0x07);
}

TEST_F(ChooserTest, MarkerWrapsAndIgnoresOtherKeys) {
    Boot();
    // Rows 4 to 8 form a ring: 200 moves up, 208 down, and only 13 ends the choice, leaving the
    // row alone.
    const struct {
        int16_t from;
        KeyCode key;
        int16_t to;
        bool done;
    } cases[] = {
        {4, 200, 8, false}, {8, 208, 4, false}, {6, 200, 5, false},
        {6, 208, 7, false}, {6, 13, 6, true},   {6, 'a', 6, false},
        {6, 203, 6, false}, {6, 205, 6, false}, {6, 27, 6, false},
    };
    for (const auto& c : cases) {
        // Set afresh so no case depends on the one before.
        LogonMenuRow = c.from;
        EXPECT_EQ(MoveLogonMarker(c.key), c.done) << int(c.key);
        EXPECT_EQ(LogonMenuRow, c.to) << int(c.key);
    }
}

}  // namespace
