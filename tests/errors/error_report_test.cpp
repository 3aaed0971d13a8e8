/*
 * Checks how runtime error numbers become report text, and what a door leaves on screen and as
 * exit code when it ends. The table test calls the lookups directly; the other two boot a door,
 * halt it, then run the exit chain before reading the screen.
 */
#include "errors/error_report.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"

namespace {

using testpc::Row;

class ErrorReportTest : public testpc::DoorFixture {};

TEST_F(ErrorReportTest, ClassesAndMessages) {
    // Class and message are looked up separately: 149 has no message of its own but still classes
    // as an I/O error, while 0 and 250 have neither.
    const struct {
        uint8_t n;
        const char* cls;
        const char* message;
    } cases[] = {
        {2, "DOS ERROR", "File not found"},
        {99, "DOS ERROR", "Unkown."},
        {100, "I/O ERROR", "Disk read error, read past eof on Typed File"},
        {149, "I/O ERROR", "Unkown."},
        {152, "CRITICAL ERROR", "Drive not ready"},
        {200, "FATAL ERROR", "Division by zero"},
        {207, "FATAL ERROR", "Bad floating point operation"},
        {0, "UNKNOWN ERROR", "Unkown."},
        {250, "UNKNOWN ERROR", "Unkown."},
    };
    for (const auto& c : cases) {
        // The int cast makes a failure print the number; a uint8_t would stream as a character.
        EXPECT_STREQ(RuntimeErrorClass(c.n), c.cls) << int(c.n);
        EXPECT_STREQ(RuntimeErrorMessage(c.n), c.message) << int(c.n);
    }
}

// A runtime error in a running door: the exit handler shows the report and the board sees a
// normal end.
TEST_F(ErrorReportTest, TrappedRuntimeErrorEndsWithLevelZero) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    Boot();
    DoorStart();
    testpc::HaltCode([] { pc::rt::RunErrorAt(200, {0x12, 0xAB}); });
    pc::rt::RunExitChain();
    EXPECT_EQ(pc::rt::ExitCode(), 0);
    EXPECT_FALSE(pc::rt::ErrorAddrSet());
    EXPECT_EQ(Row(4), "  * ZEPHOR has trapped a runtime error.");
    EXPECT_EQ(Row(6), "  This is NOT a ZEPHOR error, ZEPHOR is just reporting the error so");
    // Eight bytes: two spaces plus two box characters of three UTF-8 bytes each.
    EXPECT_EQ(Row(10).substr(0, 8), "  \u2500\u2500");
    EXPECT_EQ(Row(11), "  FATAL ERROR: Division by zero at 0012:00AB");
    EXPECT_EQ(Row(12).size(), 2 + 65 * 3u);  // the closing rule, 65 box lines in UTF-8
}

TEST_F(ErrorReportTest, PlainHaltShowsNoReport) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    Boot();
    DoorStart();
    testpc::HaltCode([] { pc::rt::Halt(5); });
    pc::rt::RunExitChain();
    EXPECT_EQ(pc::rt::ExitCode(), 5);
    // Row 4 holds the report's heading after a trapped error, so empty means no report.
    EXPECT_EQ(Row(4), "");
}

}  // namespace
