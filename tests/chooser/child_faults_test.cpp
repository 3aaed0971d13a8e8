// The whole door, in this process, on a host whose processes fail as a board's machine can:
// a caller on a socket, a board in a directory of its own, the sysop at a scripted keyboard.
// Each fault ends with the door's level and its log line, and nothing lost: the caller's line
// is the door's again, the screen the door's, the board's files written back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "chooser/chooser.h"
#include "pc/host/child_group.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"
#include "support/fault_processes.h"

namespace {

namespace fs = std::filesystem;

// Headless, with the sysop's keys scripted; counts what the door does to the terminal
// around its children.
class SysopConsole final : public pc::host::Console {
  public:
    SysopConsole(std::string keys, std::string* log) : keys_(std::move(keys)), log_(log) {}
    bool IsHeadless() const override { return true; }
    void Present(const pc::Memory&, const pc::Video&) override {}
    void PresentIfDue(const pc::Memory&, const pc::Video&, int64_t) override {}
    size_t TakeInput(uint8_t* buf, size_t size) override {
        size_t n = std::min(size, keys_.size());
        std::memcpy(buf, keys_.data(), n);
        keys_.erase(0, n);
        return n;
    }
    void Suspend() override { *log_ += "suspend "; }
    void Resume() override { *log_ += "resume "; }
    void Shutdown(const pc::Memory&, const pc::Video&) override {}

  private:
    std::string keys_;
    std::string* log_;
};

// The caller at the far end of the socket, reading what the door sends. (Its keys would race
// the manual clock, which runs ahead while the door waits; the sysop's keys are the script.)
class Caller {
  public:
    explicit Caller(int fd) : fd_(fd) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Caller() { Got(); }
    // What came, once the door has ended: the rest that waits on the socket is read first.
    std::string Got() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    void Run() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                if (stop_) return;
                continue;
            }
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            got_.append(buf, size_t(n));
        }
    }

    int fd_;
    std::string got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DoorChildFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(1);
        s.SetBaudRate(38400);
        drop_ = s;
        testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fs::create_directory(dir_.path() + "/tmp");
    }
    void TearDown() override {
        for (int fd : sv_) close(fd);
    }
    void Script(const std::string& name, const std::string& body) {
        const std::string p = dir_.path() + "/" + name;
        testpc::WriteFile(p, body.data(), body.size());
        chmod(p.c_str(), 0755);
    }
    // Runs the door to its end as its main program does; returns its level, with what it
    // wrote to the board's log.
    int RunDoor(const std::string& sysop_keys) {
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.program_path = (fs::path(COMMAND_COM_BIN).parent_path() / "speedgate").string();
        c.environment = {"PATH=/usr/bin:/bin", "HARBORNET=" + dir_.path(),
                         "TMP=" + dir_.path() + "/tmp"};
        c.com[1] = "fd:" + std::to_string(sv_[1]);
        c.console_impl = std::make_unique<SysopConsole>(sysop_keys, &console_log_);
        c.processes_impl = std::make_unique<testpc::FaultProcesses>(faults_);
        pc::Machine machine(std::move(c));
        faults_->clock = &machine.clock();
        testing::internal::CaptureStderr();
        int level = pc::rt::RunProgram(ChooserMain);
        log_ = testing::internal::GetCapturedStderr();
        faults_->clock = nullptr;
        return level;
    }
    // Every byte of the drop file as the board wrote it, but the minutes left that the door
    // stores.
    void ExpectDropFileWrittenBack() const {
        std::string after = testpc::ReadFile(dir_.path() + "/HRBDOOR.DA0");
        ASSERT_EQ(after.size(), SessionInfo::kSize);
        std::string before(reinterpret_cast<const char*>(drop_.bytes().data()), SessionInfo::kSize);
        for (size_t i : {0x525u, 0x526u}) after[i] = before[i] = 0;
        EXPECT_EQ(after, before);
    }
    bool SwapDirectoryEmpty() const { return fs::is_empty(dir_.path() + "/tmp"); }

    testpc::TempDir dir_;
    SessionInfo drop_;
    int sv_[2] = {-1, -1};
    std::shared_ptr<testpc::FaultProcesses::Faults> faults_ =
        std::make_shared<testpc::FaultProcesses::Faults>();
    std::string console_log_, log_;
};

// The sysop's shell (Alt-J) on a host without a process to spare: the log says why, the
// caller is told the sysop is back (the door has the line again), and Enter then chooses and
// the batch file runs, as the next start is the host's.
TEST_F(DoorChildFaults, ASysopsShellTheHostCannotStart) {
    Script("normal.bat", ": > normal.ran\n");
    faults_->start_error = EAGAIN;
    faults_->start_failures = 1;
    Caller caller(sv_[0]);
    const int level = RunDoor("\x1bj\r");
    const std::string got = caller.Got();
    EXPECT_EQ(level, 0) << log_;
    EXPECT_NE(log_.find("the sysop's shell: EXEC failed with DOS error 8"), std::string::npos)
        << log_;
    EXPECT_NE(got.find("SysOp has left the building...Thnx for waiting."), std::string::npos);
    EXPECT_NE(got.find("nORMAL lOGON sELECTED"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_.path() + "/normal.ran"));
    EXPECT_EQ(faults_->starts, 2);
    EXPECT_EQ(console_log_, "suspend resume suspend resume ");
    ExpectDropFileWrittenBack();
    EXPECT_TRUE(SwapDirectoryEmpty());
}

// The board's SIGTERM while the batch file runs, whose group takes no notice of it: killed
// after its grace on the PC's clock, and the door ends through its exit handler with 143,
// the board's files written back and the swap file gone.
TEST_F(DoorChildFaults, ABatchFileThatIgnoresTheBoardsSignal) {
    Script("normal.bat", "sleep 300\n");
    faults_->ignored_signal = SIGTERM;
    faults_->ending_signal_after_start = SIGTERM;
    Caller caller(sv_[0]);
    const auto real_before = std::chrono::steady_clock::now();
    const int level = RunDoor("\r");
    const double real_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    EXPECT_NE(caller.Got().find("nORMAL lOGON sELECTED"), std::string::npos);
    EXPECT_EQ(level, 128 + SIGTERM) << log_;
    EXPECT_NE(log_.find("ended by SIGTERM (level 143)"), std::string::npos) << log_;
    ASSERT_GE(faults_->sent.size(), 2u);
    EXPECT_EQ(faults_->sent.front().signo, SIGTERM);
    EXPECT_EQ(faults_->sent.back().signo, SIGKILL);
    EXPECT_EQ(faults_->sent.back().at_ns - faults_->sent.front().at_ns,
              pc::host::ChildGroup::kGraceNs);
    EXPECT_LT(real_s, 4.0) << "the grace is the PC's clock's";
    EXPECT_EQ(console_log_, "suspend resume ");
    ExpectDropFileWrittenBack();
    EXPECT_TRUE(SwapDirectoryEmpty());
}

}  // namespace
