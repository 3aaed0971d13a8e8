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
#include <string>
#include <string_view>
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
            std::vector<std::string> env = {
                "PATH=/usr/bin:/bin", "HARBORNET=" + dir_.path(),
                "PC_SCREEN_DUMP=" + dir_.path() + "/screen.txt",
                local_terminal ? "PC_CONSOLE=tty" : "PC_CONSOLE=none", "TERM=xterm",
                "PC_COM1=fd:3"};
            env.insert(env.end(), extra_env_.begin(), extra_env_.end());
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
            execve(SPEEDGATE_BIN, argv, envp.data());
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
        if (n <= 0) return;
        local_out_.append(buf, size_t(n));
        sysop_.Feed(buf, size_t(n));
    }
    // The sysop types at the local terminal.
    void SysopTypes(std::string_view keys) const {
        ASSERT_EQ(write(local_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void CallerTypes(std::string_view keys) const {
        ASSERT_EQ(write(sv_[0], keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // The drop file as the door wrote it back.
    SessionInfo DropFileNow() const {
        std::string bytes = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");
        SessionInfo s;
        if (bytes.size() == SessionInfo::kSize) std::copy(bytes.begin(), bytes.end(), s.bytes().begin());
        return s;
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
    SessionInfo drop_;
    int sv_[2] = {-1, -1};
    e2e::CallerTerminal term_;
    int local_ = -1;  // the sysop's terminal, the test's side; -1 headless
    int local_slave_ = -1;
    termios sysop_mode_{};
    std::string local_out_;
    e2e::CallerTerminal sysop_{true};  // what the sysop's terminal shows
    std::vector<std::string> extra_env_;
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

// The sysop's hot keys at the local terminal, with a caller on the line.

TEST_F(RemoteE2e, SysopsPageOneThenTheLevelRaisedThenTheThrowOut) {
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1b[B");  // a plain arrow is the door's
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(7); }));
    SysopTypes("\x1bOP");  // F1
    const std::string line1 = " User [JOHN DOE" + std::string(22, ' ') + "][Springfield" +
                              std::string(19, ' ') + "]  Vip [ ]";
    const std::string line2 = " Comment [" + std::string(45, ' ') + "]  Help F5-F8   Chat [ ]";
    ASSERT_TRUE(Await([&] { return sysop_.Row(1) == line1 && sysop_.Row(2) == line2; }))
        << sysop_.Row(1) << "\n" << sysop_.Row(2);
    SysopTypes("\x1b[5;2~\x1b[5;2~\x1bq");  // Shift+PgUp twice, Alt-Q
    PumpUntil([] { return false; });  // all the caller is sent, until the line closes
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 1) << run.errout;
    bool thrown = false;
    for (int r = 1; r <= 25; ++r) {
        EXPECT_EQ(term_.Row(r).find("User ["), std::string::npos) << "the caller saw the bar";
        if (term_.Row(r) == "5 4 3 2 1 Poff!") thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(term_.Row(2), "The Sysop is throwing you out of the door!");
    EXPECT_EQ(DropFileNow().SecurityLevel(), 30);
    ExpectLocalTerminalRestored();
}

TEST_F(RemoteE2e, SysopChatsWithTheCaller) {
    testpc::WriteFile(dir_.path() + "/CHATSTART.ANS", "\x1b[2JChat begins\r\n", 17);
    // The Esc that ends the chat is echoed too: a screen that follows it starts with its own
    // sequence, as a board's screens do.
    testpc::WriteFile(dir_.path() + "/CHATEND.ANS", "\x1b[2JChat ends\r\n", 15);
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1b" "c");  // Alt-C
    auto shown = [&](int row, const std::string& text) {
        return Await([&] { return term_.Row(row) == text; });
    };
    const int row = 1;
    ASSERT_TRUE(shown(row, "Chat begins"));
    CallerTypes("hellp\b");
    CallerTypes("o\r");
    EXPECT_TRUE(shown(row + 1, "hello"));
    SysopTypes("hi there");
    EXPECT_TRUE(shown(row + 2, "hi there"));
    EXPECT_TRUE(Await([&] { return sysop_.Row(row + 2) == "hi there"; }));
    CallerTypes("\x1b");
    EXPECT_TRUE(shown(1, "Chat ends"));
    SysopTypes("\x1bh");  // Alt-H
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    ExpectDropFileWrittenBack();
}

TEST_F(RemoteE2e, SysopLocksTheCallerOut) {
    testpc::WriteFile(dir_.path() + "/LOCKOUT.ANS", "Locked out!\r\n", 13);
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1bl");  // Alt-L
    PumpUntil([] { return false; });
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    bool shown = false;
    for (int r = 1; r <= 25; ++r) shown = shown || term_.Row(r).find("Locked out!") != std::string::npos;
    EXPECT_TRUE(shown);
    EXPECT_EQ(DropFileNow().SecurityLevel(), 0);
}

TEST_F(RemoteE2e, SysopsShellAndBackWithTheLineReclaimed) {
    // The sysop's shell: it notes the prompt it was given and exits.
    const std::string shell =
        "#!/bin/sh\nprintf '%s' \"$PROMPT\" > prompt.txt\nprintf '%s' \"$PS1\" > ps1.txt\nexit\n";
    testpc::WriteFile(dir_.path() + "/shell.sh", shell.data(), shell.size());
    chmod((dir_.path() + "/shell.sh").c_str(), 0755);
    extra_env_ = {"SHELL=" + dir_.path() + "/shell.sh"};
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1bj");  // Alt-J
    auto on_screen = [&](const std::string& text) {
        for (int r = 1; r <= 25; ++r)
            if (term_.Row(r).find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(Await([&] { return on_screen("SysOp has left the building...Thnx for waiting."); }));
    EXPECT_EQ(e2e::Slurp(dir_.path() + "/prompt.txt"),
              "Type \"EXIT\" to return to ZEPHOR Version 2.67$_$p$g");
    // The shell's own prompt: the line break, the directory as the shell expands it, ">".
    EXPECT_EQ(e2e::Slurp(dir_.path() + "/ps1.txt"),
              "Type \"EXIT\" to return to ZEPHOR Version 2.67\n${PWD}>");
    CallerTypes("\x1b[B");  // the door has the line again
    EXPECT_TRUE(PumpUntil([&] { return MarkerOn(7); }));
    SysopTypes("\x1bh");
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    ExpectLocalTerminalRestored();
}

// The caller hangs up while the sysop is in the shell: the shell goes on, and the door ends
// with 99 when it comes back and finds no carrier, the board's files written back.
TEST_F(RemoteE2e, TheLineClosingWhileTheSysopsShellRunsEndsAfterIt) {
    const std::string shell =
        "#!/bin/sh\n: > started\nwhile [ ! -e may-end ]; do sleep 0.01; done\n: > ended\n";
    testpc::WriteFile(dir_.path() + "/shell.sh", shell.data(), shell.size());
    chmod((dir_.path() + "/shell.sh").c_str(), 0755);
    extra_env_ = {"SHELL=" + dir_.path() + "/shell.sh"};
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    SysopTypes("\x1bj");
    struct stat st {};
    ASSERT_TRUE(Await([&] { return stat((dir_.path() + "/started").c_str(), &st) == 0; }, false));
    close(sv_[0]);
    sv_[0] = -1;
    testpc::WriteFile(dir_.path() + "/may-end", "", 0);
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99) << run.errout;
    EXPECT_EQ(stat((dir_.path() + "/ended").c_str(), &st), 0);
    ExpectDropFileWrittenBack();
    ExpectLocalTerminalRestored();
}

}  // namespace
