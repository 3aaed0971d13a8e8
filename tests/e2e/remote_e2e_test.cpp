// The real program with a caller on its line: COM1 wired to one end of a socket pair, a
// terminal emulator at the other as the caller's terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "door/records.h"
#include "e2e/caller_terminal.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

class RemoteE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(1);
        s.SetBaudRate(38400);
        for (size_t i = 0x569; i < SessionInfo::kSize; ++i) s.bytes()[i] = uint8_t(i * 31);
        drop_ = s;
        BoardConfig c = testpc::SampleConfig();
        testpc::WriteBoardFiles(dir_.path(), s, c);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    }
    void TearDown() override {
        if (sv_[0] >= 0) close(sv_[0]);
        if (sv_[1] >= 0) close(sv_[1]);
        for (int fd : {local_, local_slave_})
            if (fd >= 0) close(fd);
    }
    // Headless, or with the sysop's console on a pseudo-terminal of the test's own.
    pid_t Start(bool local_terminal = false) {
        if (local_terminal) {
            winsize ws{25, 80, 0, 0};
            if (openpty(&local_, &local_slave_, nullptr, nullptr, &ws) != 0) return -1;
            tcgetattr(local_slave_, &sysop_mode_);
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (local_terminal) {
                close(local_);
                if (login_tty(local_slave_) != 0) _exit(127);
            } else {
                setsid();
            }
            // The caller's end first out of the way: the pair may itself be on 3 and 4.
            close(sv_[0]);
            if (sv_[1] != 3) {
                dup2(sv_[1], 3);
                close(sv_[1]);
            }
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            int err =
                open((dir_.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::string board = "HARBORNET=" + dir_.path();
            std::string dump = "PC_SCREEN_DUMP=" + dir_.path() + "/screen.txt";
            std::vector<char*> envp = {
                const_cast<char*>("PATH=/usr/bin:/bin"),
                board.data(),
                dump.data(),
                const_cast<char*>(local_terminal ? "PC_CONSOLE=tty" : "PC_CONSOLE=none"),
                const_cast<char*>("TERM=xterm"),
                const_cast<char*>("PC_COM1=fd:3")};
            for (std::string& e : extra_env_) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {binary_.data(), nullptr};
            execve(binary_.c_str(), argv, envp.data());
            _exit(127);
        }
        close(sv_[1]);
        sv_[1] = -1;
        return pid;
    }
    // Waits until cond holds or the deadline passes. Meanwhile what the door shows on the
    // local terminal, if there is one, is read all along, and the caller's side too when the
    // caller reads; a caller whose line the door has closed makes the wait end.
    template <typename Cond>
    bool Await(Cond cond, bool caller_reads = true) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p[2] = {{caller_reads ? sv_[0] : -1, POLLIN, 0}, {local_, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if (p[1].revents) ReadLocalTerminal();
            if (p[0].revents) {
                ssize_t n = read(sv_[0], buf, sizeof buf);
                if (n <= 0) return cond();
                term_.Feed(buf, size_t(n));
            }
        }
        return true;
    }
    // Reads the caller's side until cond holds or the door closes the line.
    template <typename Cond>
    bool PumpUntil(Cond cond) {
        return Await(cond);
    }
    void ReadLocalTerminal() {
        char buf[4096];
        ssize_t n = read(local_, buf, sizeof buf);
        if (n > 0) local_out_.append(buf, size_t(n));
    }
    bool MarkerOn(int row) const { return term_.MarkerOn(row); }
    // The door's end, within the deadline; a door that does not end is killed, and the run
    // says so with level -1.
    e2e::DoorRun End(pid_t pid) {
        int status = 0;
        bool ended = Await([&] { return waitpid(pid, &status, WNOHANG) == pid; }, false);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the door did not end";
        }
        // The slave side stays open here, so what the door wrote last is all there to read.
        for (pollfd p{local_, POLLIN, 0}; local_ >= 0 && poll(&p, 1, 0) > 0;) ReadLocalTerminal();
        e2e::DoorRun run;
        run.level = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.errout = e2e::Slurp(dir_.path() + "/stderr.txt");
        run.screen = e2e::Slurp(dir_.path() + "/screen.txt");
        return run;
    }
    // The door has read the drop file and keeps it: only its write-back at the end makes the
    // file whole again.
    void SpoilDropFile() const { testpc::WriteFile(dir_.path() + "/HRBDOOR.DA0", "x", 1); }
    // Every byte of the drop file as the board wrote it, but the minutes left that the door
    // stores.
    void ExpectDropFileWrittenBack() const {
        std::string after = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");
        ASSERT_EQ(after.size(), SessionInfo::kSize);
        std::string before(reinterpret_cast<const char*>(drop_.bytes().data()), SessionInfo::kSize);
        for (size_t i : {0x525u, 0x526u}) after[i] = before[i] = 0;
        EXPECT_EQ(after, before);
    }
    // The sysop's terminal in the modes it had before the door, its cursor shown again.
    void ExpectLocalTerminalRestored() const {
        termios now{};
        ASSERT_EQ(tcgetattr(local_slave_, &now), 0);
        EXPECT_EQ(now.c_iflag, sysop_mode_.c_iflag);
        EXPECT_EQ(now.c_oflag, sysop_mode_.c_oflag);
        EXPECT_EQ(now.c_cflag, sysop_mode_.c_cflag);
        EXPECT_EQ(now.c_lflag, sysop_mode_.c_lflag);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.c_cc), NCCS),
                  std::string(reinterpret_cast<const char*>(sysop_mode_.c_cc), NCCS));
        size_t shown = local_out_.rfind("\x1b[?25h"), hidden = local_out_.rfind("\x1b[?25l");
        ASSERT_NE(hidden, std::string::npos);  // the door hid the cursor...
        EXPECT_NE(shown, std::string::npos);
        EXPECT_GT(shown, hidden);  // ...and showed it again
    }

    testpc::TempDir dir_;
    std::vector<std::string> extra_env_;  // for the door's environment
    std::string binary_ = SPEEDGATE_BIN;
    SessionInfo drop_;
    int sv_[2] = {-1, -1};
    e2e::CallerTerminal term_;
    int local_ = -1;  // the sysop's terminal, the test's side; -1 headless
    int local_slave_ = -1;
    termios sysop_mode_{};
    std::string local_out_;
};

TEST_F(RemoteE2e, TheCallerSeesTheMenuMovesTheMarkerAndChooses) {
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    EXPECT_EQ(term_.Row(2), std::string(16, ' ') + "SPEEDGATE V3.00");
    EXPECT_EQ(term_.Row(10), std::string(20, ' ') + "Use the arrows to select the type of logon");
    for (const auto& [bytes, row] : {std::pair{"\x1b[B", 7}, {"\x1b[A", 6}, {"\x1b[A", 5}}) {
        ASSERT_EQ(write(sv_[0], bytes, strlen(bytes)), ssize_t(strlen(bytes)));
        EXPECT_TRUE(PumpUntil([&] { return MarkerOn(row); })) << "to row " << row;
    }
    ASSERT_EQ(write(sv_[0], "\r", 1), 1);
    PumpUntil([] { return false; });
    e2e::DoorRun run = e2e::Finish(pid, dir_.path());
    EXPECT_EQ(run.level, 0) << run.errout;
    // The emulator shows the code page's block as a 7-bit character; the rest is exact.
    EXPECT_EQ(term_.Row(10).substr(30), " sLOW lOGON sELECTED...");
    // The local screen showed what the caller saw.
    auto local = e2e::Lines(run.screen);
    ASSERT_GE(local.size(), 10u);
    for (int r = 1; r <= 9; ++r) {
        std::string row = local[size_t(r - 1)];
        while (!row.empty() && row.back() == ' ') row.pop_back();
        EXPECT_EQ(row, term_.Row(r)) << "row " << r;
    }
    EXPECT_NE(local[9].find("\u25A0 sLOW lOGON sELECTED..."), std::string::npos);
}

TEST_F(RemoteE2e, TheCallerHangingUpEndsWithNinetyNine) {
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    close(sv_[0]);
    sv_[0] = -1;
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99);
    EXPECT_NE(run.errout.find("No carrier..., Exiting with error level 99."), std::string::npos);
    ExpectDropFileWrittenBack();
}

// The caller reads nothing more and keeps pressing keys: every key redraws the marker, and
// the echo of them all is far more than the line, the door's transmit ring and the UART can
// hold, so the door is stuck sending when the caller closes its end.
TEST_F(RemoteE2e, TheLineClosingWhileTheDoorSendsEndsWithNinetyNine) {
    int small = 1;  // the least the host allows: a few kilobytes
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    const std::string keys(2000, 'x');
    ASSERT_EQ(write(sv_[0], keys.data(), keys.size()), ssize_t(keys.size()));
    ASSERT_TRUE(Await(
        [&] {
            int waiting = 0;
            ioctl(sv_[0], FIONREAD, &waiting);
            return waiting > 0 && e2e::WaitUntilIdle(pid, std::chrono::seconds(0));
        },
        false));
    close(sv_[0]);
    sv_[0] = -1;
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99) << run.errout;
    EXPECT_NE(run.screen.find("No carrier..., Exiting with error level 99."), std::string::npos)
        << run.screen;
    ExpectDropFileWrittenBack();
    ExpectLocalTerminalRestored();
}

// The caller chooses and hangs up while the logon's batch file runs. The door looks at the
// carrier only when it sends or waits for a key, and after the batch file it does neither:
// it ends normally, and the board finds the call gone.
TEST_F(RemoteE2e, TheLineClosingWhileTheBatchFileRunsEndsNormally) {
    const std::string batch =
        ": > started\nwhile [ ! -e may-end ]; do sleep 0.01; done\n: > ended\n";
    testpc::WriteFile(dir_.path() + "/normal.bat", batch.data(), batch.size());
    chmod((dir_.path() + "/normal.bat").c_str(), 0755);
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    ASSERT_EQ(write(sv_[0], "\r", 1), 1);
    struct stat st {};
    ASSERT_TRUE(Await([&] { return stat((dir_.path() + "/started").c_str(), &st) == 0; }, false));
    close(sv_[0]);
    sv_[0] = -1;
    testpc::WriteFile(dir_.path() + "/may-end", "", 0);
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_EQ(stat((dir_.path() + "/ended").c_str(), &st), 0);
    EXPECT_EQ(run.screen.find("No carrier"), std::string::npos) << run.screen;
    ExpectDropFileWrittenBack();
    ExpectLocalTerminalRestored();
}

// A signal that ends the door while the batch file runs: the batch file is ended too, the
// swap file goes, the board's files are written back, and the level says which signal.
// A board's SIGTERM and SIGHUP go to the door alone; Ctrl-C reaches the whole group.
TEST_F(RemoteE2e, ASignalWhileTheBatchFileRunsEndsBothThroughTheExitChain) {
    const std::string batch = ": > started\necho $$ > batch.pid\nwhile :; do sleep 0.02; done\n";
    const struct {
        int signo;
        bool group;
        int level;
    } cases[] = {{SIGTERM, false, 143}, {SIGHUP, false, 129}, {SIGINT, true, 130}};
    for (const auto& c : cases) {
        if (&c != cases) {  // a fresh line and drop file for every case but the first
            TearDown();
            for (int& fd : sv_) fd = -1;
            SetUp();
            term_.Feed("\x1b[2J", 4);  // the last case's menu is not this one's
        }
        for (const char* f : {"/started", "/batch.pid", "/screen.txt"})
            std::filesystem::remove(dir_.path() + f);
        testpc::WriteFile(dir_.path() + "/normal.bat", batch.data(), batch.size());
        chmod((dir_.path() + "/normal.bat").c_str(), 0755);
        extra_env_ = {"PC_EMS=0", "PC_XMS=0", "TMP=" + dir_.path()};  // a swap file, here
        pid_t pid = Start();
        ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
        SpoilDropFile();
        ASSERT_EQ(write(sv_[0], "\r", 1), 1);
        struct stat st {};
        ASSERT_TRUE(Await([&] { return stat((dir_.path() + "/started").c_str(), &st) == 0; }));
        ASSERT_TRUE(Await([&] { return !e2e::Slurp(dir_.path() + "/batch.pid").empty(); }));
        pid_t batch_pid = std::stoi(e2e::Slurp(dir_.path() + "/batch.pid"));
        size_t while_running = 0;  // the swap file is one of them
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path()))
            ++while_running;
        EXPECT_EQ(while_running, 7u);
        kill(c.group ? -pid : pid, c.signo);
        e2e::DoorRun run = End(pid);
        // A batch file left running fails the test, and is ended here.
        EXPECT_FALSE(kill(batch_pid, 0) == 0 && kill(batch_pid, SIGKILL) == 0);
        EXPECT_EQ(run.level, c.level) << strsignal(c.signo) << run.errout;
        ExpectDropFileWrittenBack();
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names,
                  (std::set<std::string>{"HARBORS.CF0", "HRBDOOR.DA0", "batch.pid", "normal.bat",
                                         "screen.txt", "started", "stderr.txt"}))
            << strsignal(c.signo);
    }
}

// A batch file that cannot run: the board's log gets one line that says what was looked
// for and where; the level is the design's (0: the door does not judge its batch files).
TEST_F(RemoteE2e, ABatchFileThatDoesNotRunIsNamedInTheLog) {
    const struct {
        const char* what;
        bool door_alone;  // copied without the interpreter beside it
        const char* logged;
    } cases[] = {
        {"normal.bat missing", false, "normal.bat was not found: looked for as it is"},
        {"no interpreter", true, "no command interpreter: COMSPEC ("},
    };
    for (const auto& c : cases) {
        if (&c != cases) {
            TearDown();
            for (int& fd : sv_) fd = -1;
            SetUp();
            term_.Feed("\x1b[2J", 4);  // the last case's menu is not this one's
        }
        std::filesystem::remove(dir_.path() + "/normal.bat");
        if (c.door_alone) {
            std::filesystem::create_directories(dir_.path() + "/alone");
            binary_ = dir_.path() + "/alone/speedgate";
            std::filesystem::copy_file(SPEEDGATE_BIN, binary_,
                                       std::filesystem::copy_options::overwrite_existing);
            testpc::WriteFile(dir_.path() + "/normal.bat", ": > ran\n", 8);
        }
        pid_t pid = Start();
        ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
        ASSERT_EQ(write(sv_[0], "\r", 1), 1);
        e2e::DoorRun run = End(pid);
        EXPECT_EQ(run.level, 0) << c.what;
        size_t at = run.errout.find(c.logged);
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << run.errout;
        std::string line = run.errout.substr(at, run.errout.find('\n', at) - at);
        // Where it looked: the current directory (in DOS form) and PATH.
        const std::string here = std::filesystem::path(dir_.path()).filename().string();
        EXPECT_NE(line.find(here), std::string::npos) << line;
        EXPECT_NE(line.find("/usr/bin;/bin"), std::string::npos) << line;
        EXPECT_EQ(run.errout.find(c.logged, at + 1), std::string::npos) << "said once";
    }
}

}  // namespace
