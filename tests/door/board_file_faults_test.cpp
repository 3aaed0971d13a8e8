// The door on a board whose host fails it: the whole program (start, exit chain) on a PC
// whose files go through a test host that puts the board's faults under the DOS services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "chooser/chooser.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/host/event_loop.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"

namespace {

using Call = testpc::FaultFiles::Call;

class BoardFileFaultsTest : public testpc::DoorFixture {
  protected:
    std::string Bytes(const SessionInfo& s) const {
        return std::string(reinterpret_cast<const char*>(s.bytes().data()), SessionInfo::kSize);
    }
    // The signal a board sends to end the door, taken at the door's next safe point.
    int EndBySignal(int signo) {
        pc::host::NoteSignal(signo);
        return testpc::HaltCode([] {
            pc::Registers r;
            r.ax = 0x1680;
            pc::Intr(0x2F, r);
        });
    }
};

// A board's disk that is nearly full, and its configuration cut short by the board while the
// door ran: the configuration's write-back needs room the disk has not got and is not made at
// all (the file stays as the board left it, not part of the record); the drop file, rewritten
// in place, goes back whole. The level is the runtime's "Disk write error" and the log names
// the file.
TEST_F(BoardFileFaultsTest, AWriteBackOnAFullDiskIsWholeOrNotMadeAtAll) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    testpc::FaultFiles& files = FaultHost();
    Boot({});
    DoorStart();
    ASSERT_TRUE(DropFileFound);
    ASSERT_EQ(truncate(Path("HARBORS.CF0").c_str(), 0), 0);
    files.Fail(Call::kReserve, "HARBORS.CF0", ENOSPC);
    EXPECT_EQ(EndBySignal(SIGTERM), 128 + SIGTERM);
    testing::internal::CaptureStderr();
    pc::rt::RunExitChain();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc::rt::ExitCode(), 101) << log;
    EXPECT_EQ(testpc::ReadFile(Path("HARBORS.CF0")).size(), 0u) << "a write-back cut short";
    EXPECT_NE(log.find("HARBORS.CF0 not written back: disk write error"), std::string::npos) << log;
    EXPECT_EQ(testpc::ReadFile(Path("HRBDOOR.DA0")), Bytes(testpc::SampleSession()));
}

// The board's files that the host will not let the door open, or that another program keeps
// locked: 21 attempts 50 ms apart on the PC's clock, then what the door does with a file it
// cannot have: at the start no drop file (level 100, its line on the screen and the log); at
// the end the board's own copy is kept and the log says so. A lock let go after a few
// attempts is waited for.
TEST_F(BoardFileFaultsTest, ABoardFileTheDoorCannotHave) {
    // The whole door, its start alone, or its exit chain after a start without the fault.
    enum Run { kDoor, kStart, kEnd };
    const std::string denied = "access denied (another program holds it locked, or no permission)";
    const struct {
        const char* what;
        Call call;
        int error;
        int times;
        Run run;
        int attempts;
        std::string logged;
    } cases[] = {
        {"the drop file may not be opened", Call::kOpen, EACCES, testpc::FaultFiles::kForever,
         kDoor, 21, "HRBDOOR.DA0 not read: " + denied + ", through 21 attempts"},
        {"the drop file stays locked", Call::kLockRange, EAGAIN, testpc::FaultFiles::kForever,
         kDoor, 21, "HRBDOOR.DA0 not read: " + denied + ", through 21 attempts"},
        {"the drop file's lock is let go", Call::kLockRange, EAGAIN, 5, kStart, 6, ""},
        {"the drop file stays locked at the write-back", Call::kLockRange, EAGAIN,
         testpc::FaultFiles::kForever, kEnd, 21,
         "HRBDOOR.DA0 not written back after 21 attempts: " + denied +
             "; the board keeps its own copy"},
    };
    for (const auto& c : cases) {
        SessionInfo s = testpc::SampleSession();
        WriteBoard(s, testpc::SampleConfig());
        testpc::FaultFiles& files = FaultHost();
        if (c.run == kDoor) {
            // The program starts its units itself.
            machine_.reset();
            pc::MachineConfig config = testpc::HeadlessConfig();
            config.files_impl = std::move(next_files_);
            machine_ = std::make_unique<pc::Machine>(std::move(config));
        } else {
            Boot({});
        }
        if (c.run == kEnd) {
            DoorStart();
            Session.SetSecurityLevel(99);
        }
        files.Fail(c.call, "HRBDOOR.DA0", c.error, c.times);
        const int opens = files.Calls(Call::kOpen, "HRBDOOR.DA0");
        const int64_t before = pc::M().clock().MonotonicNs();
        testing::internal::CaptureStderr();
        int level = -1;
        if (c.run == kDoor) level = pc::rt::RunProgram(ChooserMain);
        if (c.run == kStart) DoorStart();
        if (c.run == kEnd) {
            pc::rt::RunExitChain();
            level = pc::rt::ExitCode();
        }
        std::string log = testing::internal::GetCapturedStderr();
        const int64_t waited = pc::M().clock().MonotonicNs() - before;
        EXPECT_EQ(files.Calls(Call::kOpen, "HRBDOOR.DA0") - opens, c.attempts) << c.what;
        EXPECT_GE(waited, (c.attempts - 1) * 50'000'000) << c.what;
        EXPECT_LT(waited, (c.attempts - 1) * 50'000'000 + 500'000'000) << c.what;
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << log;
        }
        if (c.run == kDoor) {
            EXPECT_EQ(level, 100) << c.what << log;
            EXPECT_NE(log.find("eRROR! nO dROPFiLE wAS fOUND."), std::string::npos) << log;
        }
        if (c.run == kStart) {
            EXPECT_TRUE(DropFileFound) << c.what;
        }
        if (c.run == kEnd) {
            EXPECT_EQ(level, 0) << c.what;
        }
        EXPECT_EQ(testpc::ReadFile(Path("HRBDOOR.DA0")), Bytes(s)) << c.what;
    }
}

// Signals that interrupt the door's reads and writes of the board's files lose nothing: the
// drop file is read and written back whole.
TEST_F(BoardFileFaultsTest, InterruptedReadsAndWritesAreMadeAgain) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    testpc::FaultFiles& files = FaultHost();
    for (Call call : {Call::kOpen, Call::kRead, Call::kWrite, Call::kLockRange})
        files.Fail(call, "HRBDOOR.DA0", EINTR, 3);
    Boot({});
    DoorStart();
    ASSERT_TRUE(DropFileFound);
    EXPECT_EQ(Session.UserName(), "JOHN DOE");
    Session.SetSecurityLevel(99);
    pc::rt::RunExitChain();
    EXPECT_EQ(pc::rt::ExitCode(), 0);
    SessionInfo expected = testpc::SampleSession();
    expected.SetSecurityLevel(99);
    EXPECT_EQ(testpc::ReadFile(Path("HRBDOOR.DA0")), Bytes(expected));
    EXPECT_GE(files.Calls(Call::kWrite, "HRBDOOR.DA0"), 4);
}

}  // namespace
