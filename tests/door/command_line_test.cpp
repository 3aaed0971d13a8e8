/*
 * Runs ParseCommandLine on different argument lists and checks the halt level, the report on the
 * local screen and the global switches. The parser takes no parameters: each case hands its
 * arguments to Boot first, which also starts it on a new machine. Help and errors end the program,
 * so those cases run inside testpc::HaltCode, which returns the level, and read the screen
 * afterwards. In the other cases the parser returns and the globals are compared.
 */
#include "door/command_line.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "door/drop_file.h"
#include "pc/crt.h"
#include "support/door_fixture.h"

namespace {

using testpc::Row;

class CommandLineTest : public testpc::DoorFixture {};

struct HaltCase {
    std::vector<std::string> args;
    int level;
    int row;  // a row of the local screen that shows the report
    std::string text;
};

TEST_F(CommandLineTest, ReportsAndLevels) {
    // The level equals the error number, and help is 0. An earlier bad argument wins: "X" before
    // "-?" gives error 1 and no help screen.
    const HaltCase cases[] = {
        {{"-?", "-X"},
         0,
         2,
         " Valid command line switches for all doors written with ZEPHOR Version 2.67"},
        {{"/?"}, 0, 12, " -?  This help screen switch"},
        {{"X", "-?"}, 1, 3, "ERROR #1 Unknown or incorrect argument on command line."},
        {{"-"}, 1, 2, "ZEPHOR 2.67: Abnormal termination."},
        {{"-L", "x"}, 1, 3, "ERROR #1 Unknown or incorrect argument on command line."},
        {{"-N:5"}, 2, 3, "ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9"},
        {{"-N:5"}, 2, 5, "Use /? or -? for help with command line switches..."},
    };
    for (const HaltCase& c : cases) {
        Boot(c.args);
        int level = testpc::HaltCode([] { ParseCommandLine(); });
        EXPECT_EQ(level, c.level) << c.args[0];
        EXPECT_EQ(Row(c.row), c.text) << c.args[0];
    }
}

TEST_F(CommandLineTest, HelpFooterIsSeventyNineColumnsNamingTheKit) {
    Boot({"-?"});
    testpc::HaltCode([] { ParseCommandLine(); });
    std::string footer = Row(14);
    // 79 glyphs: a blank, 25 rules, the notice, 24 rules (each rule is 3 bytes in UTF-8).
    EXPECT_EQ(footer.rfind(" \u2500", 0), 0u);
    EXPECT_NE(footer.find("[ ZEPHOR 2.67"), std::string::npos);
    size_t glyphs = 0;
    // UTF-8 continuation bytes look like 10xxxxxx, so skipping them counts characters: the three
    // bytes of a rule count once.
    for (unsigned char ch : footer) glyphs += (ch & 0xC0) != 0x80;
    EXPECT_EQ(glyphs, 79u);
    EXPECT_EQ(Row(15), "");
}

// The help screen, every row of it.
TEST_F(CommandLineTest, HelpScreenWhole) {
    Boot({"-?"});
    EXPECT_EQ(testpc::HaltCode([] { ParseCommandLine(); }), 0);
    // The footer adds up to 1 blank + 25 rules + 29 for the notice + 24 rules = 79 columns.
    std::string rule25, rule24;
    for (int i = 0; i < 25; ++i) rule25 += "\u2500";
    for (int i = 0; i < 24; ++i) rule24 += "\u2500";
    const std::string expected[] = {
        "",
        " Valid command line switches for all doors written with ZEPHOR Version 2.67",
        "",
        " -A  Force no ANSI color switch",
        " -C  Force no carrier checking switch",
        " -D  Force no direct screen writes switch",
        " -L  Force local mode switch",
        " -I  Force internal ansi emulation switch",
        " -N  Node number switch",
        " -T  Time limit override switch",
        " -Q  Local quiet mode switch",
        " -?  This help screen switch",
        "",
        " " + rule25 + "[ ZEPHOR 2.67 door kit help ]" + rule24,
    };
    for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(Row(row), row <= 14 ? expected[row - 1] : "") << "row " << row;
}

TEST_F(CommandLineTest, NodeNumbers) {
    // The digits must follow the letter directly. A missing, non-numeric or zero value gives node
    // 0 without halting, unlike the colon form, which is error 2.
    const std::pair<std::string, int> cases[] = {
        {"-N5", 5}, {"/n3", 3}, {"-N", 0}, {"-Nx", 0}, {"-N0", 0}};
    for (const auto& [arg, node] : cases) {
        Boot({arg});
        ParseCommandLine();
        EXPECT_EQ(NodeNumber, node) << arg;
    }
}

TEST_F(CommandLineTest, SecondPassOverridesTheDropFile) {
    // The drop file says remote and ANSI, the opposite of what the switches ask for, so the first
    // run shows the file's values and the second shows the switches winning.
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    s.SetAnsiFlag(true);
    WriteBoard(s, testpc::SampleConfig());

    Boot({});
    ParseCommandLine();
    EXPECT_TRUE(AnsiMode);
    EXPECT_FALSE(LocalMode);
    EXPECT_TRUE(TimeLimitActive);

    // "-Zebra" starts with an unknown letter and is passed over without an error, so the parser
    // returns.
    Boot({"-A", "/l", "-T", "-C", "-I", "-Zebra"});
    ParseCommandLine();
    EXPECT_TRUE(DropFileFound);
    EXPECT_FALSE(AnsiMode);
    EXPECT_TRUE(LocalMode);
    EXPECT_FALSE(TimeLimitActive);
    EXPECT_FALSE(CarrierChecking);

    // The letter after the dash decides; the rest of the word is ignored here.
    Boot({"-Local"});
    ParseCommandLine();
    EXPECT_TRUE(LocalMode);
}

TEST_F(CommandLineTest, FirstPassSwitches) {
    Boot({"-Q", "-D"});
    ParseCommandLine();
    EXPECT_TRUE(QuietMode);
    EXPECT_FALSE(pc::TheCrt().DirectVideo());
    // No drop file was written, so these two switches take effect without one.
    EXPECT_FALSE(DropFileFound);
}

}  // namespace
