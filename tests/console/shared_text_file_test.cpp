/*
 * Opens text files in shared modes through the runtime's TextRec calls and checks the I/O result,
 * the mode byte kept in user_data[0] and the bytes that reach the disk. Each test names a file
 * with AssignShared, opens it with ResetText, RewriteText or AppendText, and closes it with
 * CloseText after a successful open. Where an open may fail, I/O checking is off around it and
 * IOResult is read straight afterwards. The last test needs two machines at once, so it forks a
 * child process and keeps the two in step with pipes.
 */
#include "console/shared_text_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pc/dos.h"
#include "pc/runtime.h"
#include "pc/textfile.h"
#include "support/door_fixture.h"

namespace {

using namespace pc::rt;

class SharedTextFileTest : public testpc::DoorFixture {
  protected:
    void SetUp() override { Boot(); }
};

TEST_F(SharedTextFileTest, ReadsInBufferfuls) {
    std::string data(300, 'x');
    testpc::WriteFile(Path("SHOW.TXT"), data.data(), data.size());
    TextRec f;
    AssignShared(f, "SHOW.TXT", true, true);
    ResetText(f);
    ASSERT_EQ(IOResult(), 0);
    EXPECT_EQ(f.user_data[0], 0x40);  // read access, deny none
    // 300 bytes pass through a 128-byte buffer as 128 + 128 + 44; the fourth call still succeeds,
    // and an empty buffer marks the end of the file.
    for (uint16_t expected : {128, 128, 44, 0}) {
        ASSERT_EQ(f.inout_func(f), 0);
        EXPECT_EQ(f.buf_end, expected);
    }
    CloseText(f);
    EXPECT_EQ(f.mode, fmClosed);
}

TEST_F(SharedTextFileTest, MissingFileForReading) {
    TextRec f;
    AssignShared(f, "NOPE.TXT", true, true);
    SetIoChecking(false);
    ResetText(f);
    EXPECT_EQ(IOResult(), 2);
    EXPECT_EQ(f.mode, fmClosed);
    SetIoChecking(true);
}

TEST_F(SharedTextFileTest, RewriteAndAppend) {
    {
        TextRec f;
        AssignShared(f, "NEW.TXT", true, true);
        AppendText(f);  // a missing file is created
        ASSERT_EQ(IOResult(), 0);
        // Deny none is 0x40 and the low bits hold the access: 2 is read and write, and the 0x41
        // after RewriteText is write only.
        EXPECT_EQ(f.user_data[0], 0x42);
        WriteLnText(f, "first");
        CloseText(f);
        AppendText(f);
        WriteText(f, std::string(200, 'y'));
        CloseText(f);
    }
    EXPECT_EQ(testpc::ReadFile(Path("NEW.TXT")), "first\r\n" + std::string(200, 'y'));
    TextRec f;
    AssignShared(f, "NEW.TXT", true, true);
    RewriteText(f);
    EXPECT_EQ(f.user_data[0], 0x41);
    WriteText(f, "again");
    CloseText(f);
    EXPECT_EQ(testpc::ReadFile(Path("NEW.TXT")), "again");
}

TEST_F(SharedTextFileTest, LinesAndTheEndMarker) {
    std::string data = "one\r\ntwo\nthree\x1Amore";
    testpc::WriteFile(Path("L.TXT"), data.data(), data.size());
    TextRec f;
    AssignShared(f, "L.TXT", true, true);
    ResetText(f);
    std::string line, lines;
    while (!EofText(f)) {
        // The line end is tested before a character is read, so CR LF never enters line. A lone LF
        // is no line end and comes through as a character.
        if (EolnText(f)) {
            ReadLnText(f);
            lines += line + "|";
            line.clear();
        } else {
            line += ReadCharText(f);
        }
    }
    lines += line;
    EXPECT_EQ(lines, "one|two\nthree");
    EXPECT_EQ(ReadCharText(f), '\x1A');
    CloseText(f);
}

// Another node holds the file open in the given mode while this one opens it.
bool OpenWhileAnotherHolds(const std::string& path, uint8_t other_mode, bool for_writing,
                           bool deny_others) {
    // The child reports its open through ready, then waits on release and so keeps the file open
    // during this side's attempt.
    int ready[2], release[2];
    if (pipe(ready) || pipe(release)) return false;
    pid_t child = fork();
    if (child == 0) {
        pc::Machine other(testpc::HeadlessConfig());
        uint16_t h = 0;
        char c = other.dos().Open(path, other_mode, h) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
        [[maybe_unused]] ssize_t r = read(release[0], &c, 1);
        // Leaves without running the exit handlers and test framework state copied by the fork.
        _exit(0);
    }
    char c = 0;
    [[maybe_unused]] ssize_t n = read(ready[0], &c, 1);
    TextRec f;
    AssignShared(f, path, !deny_others, !deny_others);
    SetIoChecking(false);
    if (for_writing)
        RewriteText(f);
    else
        ResetText(f);
    bool opened = IOResult() == 0;
    if (opened) CloseText(f);
    SetIoChecking(true);
    n = write(release[1], "x", 1);
    waitpid(child, nullptr, 0);
    // Both opens must have succeeded, so false can come from either side.
    return c == 'y' && opened;
}

TEST_F(SharedTextFileTest, NodesShareADisplayFile) {
    testpc::WriteFile(Path("MENU.ANS"), "menu", 4);
    EXPECT_TRUE(OpenWhileAnotherHolds("MENU.ANS", 0x40, false, false));   // two readers
    EXPECT_FALSE(OpenWhileAnotherHolds("MENU.ANS", 0x40, true, true));    // a writer denying all
    // 0x12 is deny all, 0x10, plus read and write access, 2.
    EXPECT_FALSE(OpenWhileAnotherHolds("MENU.ANS", 0x12, false, false));  // the other denies all
}

}  // namespace
