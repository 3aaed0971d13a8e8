// The DOS file services on a host that fails: a full disk, a file the host will not open, a
// lock another program holds, a call a signal interrupts, a device that takes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "pc/dos.h"
#include "pc/host/event_loop.h"
#include "support/door_fixture.h"
#include "support/fault_files.h"
#include "support/test_pc.h"

namespace {

using Call = testpc::FaultFiles::Call;

class DosFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(tmp.path() + "/NODE.DAT") << "as the board left it"; }
    // A PC whose files go through the test host; its clock is the manual one unless real.
    testpc::FaultFiles& Boot(bool real_clock = false) {
        machine.reset();
        pc::MachineConfig c = testpc::HeadlessConfig();
        if (real_clock) c.clock = std::make_unique<pc::HostClock>();
        auto files = std::make_unique<testpc::FaultFiles>();
        testpc::FaultFiles& faulty = *files;
        c.files_impl = std::move(files);
        machine = std::make_unique<pc::Machine>(std::move(c));
        return faulty;
    }
    pc::Dos& dos() { return machine->dos(); }
    std::string File() const { return testpc::ReadFile(tmp.path() + "/NODE.DAT"); }

    testpc::TempDir tmp;
    std::unique_ptr<pc::Machine> machine;
};

// A write is whole or not made: on a full disk nothing is written and DOS says so with fewer
// bytes than asked (the runtime's "Disk write error"); a host fault of the device is DOS's
// write fault.
TEST_F(DosFaultsTest, AWriteOnAFailingDiskLeavesTheFileAsItWas) {
    const struct {
        const char* what;
        std::vector<std::pair<Call, int>> faults;
        uint16_t error;
    } cases[] = {
        {"no room for it", {{Call::kReserve, ENOSPC}}, 0},
        {"over the quota", {{Call::kReserve, EDQUOT}}, 0},
        {"a file system that cannot reserve, full",
         {{Call::kReserve, EOPNOTSUPP}, {Call::kWrite, ENOSPC}},
         0},
        {"the device fails",
         {{Call::kReserve, EOPNOTSUPP}, {Call::kWrite, EIO}},
         pc::doserr::kWriteFault},
    };
    for (const auto& c : cases) {
        testpc::FaultFiles& files = Boot();
        uint16_t h = 0;
        ASSERT_EQ(dos().Open("NODE.DAT", 0x12, h), 0) << c.what;
        for (auto [call, error] : c.faults) files.Fail(call, "NODE.DAT", error);
        uint16_t done = 99;
        EXPECT_EQ(dos().Write(h, "a record of the call", 20, done), c.error) << c.what;
        EXPECT_EQ(done, 0) << c.what;
        EXPECT_EQ(dos().Close(h), 0) << c.what;
        EXPECT_EQ(File(), "as the board left it") << c.what;
    }
}

// What the host says of an open is what DOS says; a lock another program holds refuses the
// open as a sharing violation ("access denied"), while a file system without locks opens the
// file unshared.
TEST_F(DosFaultsTest, AnOpenTheHostRefuses) {
    const struct {
        const char* what;
        Call call;
        int error;
        uint16_t dos_error;
    } cases[] = {
        {"not permitted", Call::kOpen, EACCES, pc::doserr::kAccessDenied},
        {"gone meanwhile", Call::kOpen, ENOENT, pc::doserr::kFileNotFound},
        {"no descriptors left", Call::kOpen, EMFILE, pc::doserr::kTooManyOpenFiles},
        {"a range lock held elsewhere", Call::kLockRange, EAGAIN, pc::doserr::kAccessDenied},
        {"a range lock held elsewhere (EACCES)", Call::kLockRange, EACCES,
         pc::doserr::kAccessDenied},
        {"a whole-file lock held elsewhere", Call::kLockWhole, EWOULDBLOCK,
         pc::doserr::kAccessDenied},
        {"no range locks here", Call::kLockRange, ENOLCK, pc::doserr::kOk},
        {"no whole-file locks here", Call::kLockWhole, EOPNOTSUPP, pc::doserr::kOk},
    };
    for (const auto& c : cases) {
        testpc::FaultFiles& files = Boot();
        files.Fail(c.call, "NODE.DAT", c.error);
        uint16_t h = 0;
        EXPECT_EQ(dos().Open("NODE.DAT", 0x40, h), c.dos_error) << c.what;
        // A refused open leaves no descriptor behind.
        EXPECT_EQ(files.Calls(Call::kOpen, "NODE.DAT"), 1) << c.what;
        if (c.dos_error == 0) {
            EXPECT_EQ(dos().Close(h), 0) << c.what;
        }
    }
}

// A signal that interrupts a host call (the board's SIGTERM, a child's SIGCHLD) costs the
// program nothing: the call is made again, and the signal is taken at the next safe point.
TEST_F(DosFaultsTest, InterruptedCallsAreMadeAgain) {
    testpc::FaultFiles& files = Boot();
    for (Call call : {Call::kOpen, Call::kRead, Call::kWrite, Call::kReserve, Call::kTruncate,
                      Call::kLockRange, Call::kLockWhole})
        files.Fail(call, "NODE.DAT", EINTR, 2);
    uint16_t h = 0;
    ASSERT_EQ(dos().Create("NODE.DAT", 0, h), 0);
    uint16_t done = 0;
    ASSERT_EQ(dos().Write(h, "written whole", 13, done), 0);
    EXPECT_EQ(done, 13);
    uint32_t pos = 0;
    ASSERT_EQ(dos().Seek(h, 0, 0, pos), 0);
    char back[16] = {};
    ASSERT_EQ(dos().Read(h, back, sizeof back, done), 0);
    EXPECT_EQ(std::string(back, done), "written whole");
    EXPECT_EQ(dos().Close(h), 0);
    for (Call call : {Call::kOpen, Call::kRead, Call::kWrite, Call::kReserve, Call::kTruncate,
                      Call::kLockRange, Call::kLockWhole})
        EXPECT_GE(files.Calls(call, "NODE.DAT"), 3) << int(call);
    EXPECT_EQ(File(), "written whole");
}

// A device (here a pipe left non-blocking, as a board may leave a socket or a terminal) that
// takes nothing: the write waits for it in the machine's loop, on the PC's clock, and after
// 30 s without room fails as a write fault; a signal that ends the program ends the wait. On
// the host's clock a reader that comes in time gets every byte.
TEST_F(DosFaultsTest, AWriteToADeviceWithoutRoomWaitsOnThePcsClock) {
    const std::string fifo = tmp.path() + "/PIPE";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opens the pipe as a DOS device, fills it and leaves it non-blocking.
    auto full_pipe = [&](uint16_t& h) {
        ASSERT_EQ(dos().Open("PIPE", 0x02, h), 0);
        int fd = dos().HostFd(h);
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    };
    for (bool signalled : {false, true}) {
        Boot();
        uint16_t h = 0;
        full_pipe(h);
        if (signalled) pc::host::NoteSignal(SIGTERM);
        const int64_t before = machine->clock().MonotonicNs();
        uint16_t done = 99;
        EXPECT_EQ(dos().Write(h, "more", 4, done), pc::doserr::kWriteFault);
        EXPECT_EQ(done, 0);
        const int64_t waited = machine->clock().MonotonicNs() - before;
        EXPECT_EQ(waited, signalled ? 0 : 30'000'000'000) << signalled;
        EXPECT_EQ(dos().Close(h), 0);
    }
    Boot(true);
    uint16_t h = 0;
    full_pipe(h);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<size_t> taken = 0;
    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        for (int idle = 0; idle < 50;) {
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) {
                taken += size_t(n);
                idle = 0;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    uint16_t done = 0;
    EXPECT_EQ(dos().Write(h, "more", 4, done), 0);
    EXPECT_EQ(done, 4);
    drain.join();
    close(reader);
    EXPECT_GT(taken, 4u);
    EXPECT_EQ(dos().Close(h), 0);
}

}  // namespace
