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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "door/records.h"
#include "e2e/caller_terminal.h"
#include "e2e/door_process.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "support/door_fixture.h"
#include "transfer/rz_peer.h"

namespace {

class RemoteE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(1);
        s.SetPortType(port_type_);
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
            std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                            "HARBORNET=" + dir_.path(),
                                            "PC_SCREEN_DUMP=" + dir_.path() + "/screen.txt",
                                            local_terminal ? "PC_CONSOLE=tty" : "PC_CONSOLE=none",
                                            "TERM=xterm",
                                            "PC_COM1=fd:3"};
            env.insert(env.end(), extra_env_.begin(), extra_env_.end());
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {program_.data(), nullptr};
            execve(program_.c_str(), argv, envp.data());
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
                caller_got_.append(buf, size_t(n));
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
        if (bytes.size() == SessionInfo::kSize)
            std::copy(bytes.begin(), bytes.end(), s.bytes().begin());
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

    // The caller hangs up at the menu: 99, said, and the board's files written back whole.
    void HangUpAtTheMenu() {
        pid_t pid = Start();
        ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
        SpoilDropFile();
        close(sv_[0]);
        sv_[0] = -1;
        e2e::DoorRun run = End(pid);
        EXPECT_EQ(run.level, 99);
        EXPECT_NE(run.errout.find("No carrier..., Exiting with error level 99."),
                  std::string::npos);
        ExpectDropFileWrittenBack();
    }

    // The drop file's port type (3: the FOSSIL) and more of the door's environment.
    uint8_t port_type_ = 0;
    std::vector<std::string> extra_env_;
    std::string program_ = SPEEDGATE_BIN;  // the door, or a copy of it, or a test's door
    std::string caller_got_;               // every byte the caller has read
    testpc::TempDir dir_;
    SessionInfo drop_;
    int sv_[2] = {-1, -1};
    e2e::CallerTerminal term_;
    int local_ = -1;  // the sysop's terminal, the test's side; -1 headless
    int local_slave_ = -1;
    termios sysop_mode_{};
    std::string local_out_;
    e2e::CallerTerminal sysop_{true};  // what the sysop's terminal shows
};

TEST_F(RemoteE2e, TheCallerSeesTheMenuMovesTheMarkerAndChooses) {
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    EXPECT_EQ(term_.Row(2), std::string(16, ' ') + "SPEEDGATE V3.00");
    EXPECT_EQ(term_.Row(10), std::string(20, ' ') + "Use the arrows to select the type of logon");
    for (const auto& [bytes, to] : {std::pair{"\x1b[B", 7}, {"\x1b[A", 6}, {"\x1b[A", 5}}) {
        ASSERT_EQ(write(sv_[0], bytes, strlen(bytes)), ssize_t(strlen(bytes)));
        int row = to;  // a structured binding is not captured by every compiler's lambdas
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
    HangUpAtTheMenu();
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
        << sysop_.Row(1) << "\n"
        << sysop_.Row(2);
    SysopTypes("\x1b[5;2~\x1b[5;2~\x1bq");  // Shift+PgUp twice, Alt-Q
    PumpUntil([] { return false; });        // all the caller is sent, until the line closes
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
    SysopTypes(
        "\x1b"
        "c");  // Alt-C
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
    for (int r = 1; r <= 25; ++r)
        shown = shown || term_.Row(r).find("Locked out!") != std::string::npos;
    EXPECT_TRUE(shown);
    EXPECT_EQ(DropFileNow().SecurityLevel(), 0);
}

// Alt-Z: the sysop names files by a mask in the bar, and the caller's own rz takes them from
// the line. A file of the mask whose name is too long to open is left out and named in the
// board's log; the others still go.
TEST_F(RemoteE2e, SysopSendsFilesWithAltZ) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"GIFT1.BIN", rzpeer::RandomBytes(30000, 7)}, {"GIFT2.BIN", rzpeer::RandomBytes(1025, 8)}};
    for (const auto& f : files)
        testpc::WriteFile(dir_.path() + "/" + f.first, f.second.data(), f.second.size());
    testpc::WriteFile(dir_.path() + "/OTHER.TXT", "not this one", 12);
    const std::string long_name = "GIFT3." + std::string(80, 'L');
    testpc::WriteFile(dir_.path() + "/" + long_name, "too long", 8);
    const std::string recv = dir_.path() + "/recv";
    ASSERT_EQ(mkdir(recv.c_str(), 0755), 0);
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1bz");  // Alt-Z
    ASSERT_TRUE(Await([&] { return local_out_.find("Enter path") != std::string::npos; }, false));
    SysopTypes(dir_.path() + "/GIFT?.*\r");
    // From here the caller's end of the line is rz's; the test only keeps the sysop's
    // terminal read, so that the door is never held up drawing the transfer window.
    pid_t rz = rzpeer::StartRz(recv, sv_[0], {});
    int rz_exit = rzpeer::WaitRz(rz, [&] {
        pollfd p{local_, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) ReadLocalTerminal();
    });
    EXPECT_EQ(rz_exit, 0) << e2e::Slurp(recv + ".log");
    for (const auto& [name, bytes] : files) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(e2e::Slurp(recv + "/" + lower), bytes) << lower;
    }
    struct stat st {};
    EXPECT_NE(stat((recv + "/other.txt").c_str(), &st), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(recv),
                            std::filesystem::directory_iterator()),
              2);
    // The door is back at its menu: the caller's arrow moves the marker again.
    CallerTypes("\x1b[B");
    EXPECT_TRUE(PumpUntil([&] { return MarkerOn(7); }));
    SysopTypes("\x1bh");  // Alt-H
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_NE(run.errout.find(long_name + " was not sent, its name is longer than 79 characters"),
              std::string::npos)
        << run.errout;
    ExpectDropFileWrittenBack();
}

// A session that line noise ends (five CANs while the sender waits for ZRPOS): the
// receiver, still running, is sent the abort sequence, and the headers it goes on sending,
// each ending in CR, choose no logon: the door still waits at its menu afterwards.
TEST_F(RemoteE2e, AFailedSessionsLeftoversChooseNothing) {
    std::string bytes = rzpeer::RandomBytes(200000, 5);
    testpc::WriteFile(dir_.path() + "/GIFT.BIN", bytes.data(), bytes.size());
    pid_t pid = Start(true);
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SysopTypes("\x1bz");  // Alt-Z
    ASSERT_TRUE(Await([&] { return local_out_.find("Enter path") != std::string::npos; }, false));
    SysopTypes(dir_.path() + "/GIFT.BIN\r");
    // The receiver: ZRINIT to the sender's ZRQINIT, then noise once the file is offered. (Its
    // writes fail, not kill the test, when a door that chose a logon has gone.)
    auto receiver_sends = [&](std::string_view b) {
        send(sv_[0], b.data(), b.size(), MSG_NOSIGNAL);
    };
    auto seen = [&](const std::string& what) {
        return Await([&] { return caller_got_.find(what) != std::string::npos; });
    };
    ASSERT_TRUE(
        seen("**\x18"
             "B00"));
    receiver_sends(
        "**\x18"
        "B0100000000aa51\r\x8a\x11");  // ZRINIT, no capabilities
    ASSERT_TRUE(
        seen("*\x18"
             "A\x04"));  // ZFILE
    size_t offered = caller_got_.size();
    receiver_sends("\x18\x18\x18\x18\x18");
    const std::string abort_sequence = "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
    EXPECT_TRUE(
        Await([&] { return caller_got_.find(abort_sequence, offered) != std::string::npos; }));
    // Two seconds of the receiver's ZRPOS, each ending in CR.
    for (int i = 0; i < 20; ++i) {
        receiver_sends(
            "**\x18"
            "B0900000000a87c\r\x8a\x11");
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        Await([&] { return std::chrono::steady_clock::now() >= until; });
    }
    // Once the line has been quiet for a second the door reads keys again: the caller's arrow
    // moves the marker (an arrow sent sooner is let go with the rest, and the quiet second
    // starts again).
    for (int i = 0; i < 8 && MarkerOn(6); ++i) {
        receiver_sends("\x1b[B");
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        Await([&] { return !MarkerOn(6) || std::chrono::steady_clock::now() >= until; });
    }
    EXPECT_FALSE(MarkerOn(6));
    SysopTypes("\x1bh");  // Alt-H
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_EQ(caller_got_.find("lOGON sELECTED"), std::string::npos);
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
    ASSERT_TRUE(
        Await([&] { return on_screen("SysOp has left the building...Thnx for waiting."); }));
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

// The board's drop file says port type 3: the door runs the line through the resident FOSSIL.
class FossilE2e : public RemoteE2e {
  protected:
    void SetUp() override {
        port_type_ = 3;
        extra_env_ = {"PC_FOSSIL=1"};
        RemoteE2e::SetUp();
    }
    // The caller moves the marker down, up, up and chooses; every byte it got, to the end.
    std::string Choose(pid_t pid, e2e::DoorRun& run) {
        caller_got_.clear();
        EXPECT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
        for (const auto& step : {std::pair{"\x1b[B", 7}, {"\x1b[A", 6}, {"\x1b[A", 5}}) {
            const char* bytes = step.first;
            const int row = step.second;
            EXPECT_EQ(write(sv_[0], bytes, strlen(bytes)), ssize_t(strlen(bytes)));
            EXPECT_TRUE(PumpUntil([&] { return MarkerOn(row); })) << "to row " << row;
        }
        EXPECT_EQ(write(sv_[0], "\r", 1), 1);
        PumpUntil([] { return false; });  // to the end of the line
        run = e2e::Finish(pid, dir_.path());
        return caller_got_;
    }
};

// The same keys give the caller the same bytes whichever driver the door runs the line with;
// the batch file runs with the line handed to it and the door ends normally afterwards.
TEST_F(FossilE2e, TheCallerGetsWhatTheUartPathSends) {
    const std::string batch = "eval \"printf 'BATCH ON THE LINE' >&${PC_COM1#fd:}\"\n";
    testpc::WriteFile(dir_.path() + "/slow.bat", batch.data(), batch.size());
    chmod((dir_.path() + "/slow.bat").c_str(), 0755);
    e2e::DoorRun fossil_run;
    std::string over_fossil = Choose(Start(), fossil_run);
    EXPECT_EQ(fossil_run.level, 0) << fossil_run.errout;
    EXPECT_EQ(term_.Row(2), std::string(16, ' ') + "SPEEDGATE V3.00");
    EXPECT_EQ(term_.Row(10).substr(30), " sLOW lOGON sELECTED...");
    // The batch file had the line after everything the door sent before it.
    size_t selected = over_fossil.find("sLOW lOGON sELECTED..."),
           batch_at = over_fossil.find("BATCH ON THE LINE");
    ASSERT_NE(batch_at, std::string::npos);
    EXPECT_LT(selected, batch_at);
    ExpectDropFileWrittenBack();
    auto local = e2e::Lines(fossil_run.screen);
    ASSERT_GE(local.size(), 10u);
    EXPECT_NE(local[9].find("\u25A0 sLOW lOGON sELECTED..."), std::string::npos);

    // Again on the UART path, with a fresh line and terminal.
    SessionInfo s = drop_;
    s.SetPortType(0);
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    close(sv_[0]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    term_.Reset();
    e2e::DoorRun uart_run;
    std::string over_uart = Choose(Start(), uart_run);
    EXPECT_EQ(uart_run.level, 0) << uart_run.errout;
    EXPECT_EQ(over_fossil, over_uart);
}

TEST_F(FossilE2e, TheCallerHangingUpEndsWithNinetyNine) {
    HangUpAtTheMenu();
}

// A caller who types far more than the FOSSIL's buffer while the door shows the menu: the
// FOSSIL holds the line with its flow control, and every key is answered in order.
TEST_F(FossilE2e, AFloodOfKeysIsHeldAndAnswered) {
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    std::string keys;
    for (int i = 0; i < 2000; ++i) keys += "\x1b[Bx";  // Down, and a key it ignores
    ASSERT_EQ(write(sv_[0], keys.data(), keys.size()), ssize_t(keys.size()));
    // Every key redraws the marker; 2000 Downs from row 6 go round the five rows 400 times,
    // so it ends where it began.
    caller_got_.clear();
    ASSERT_TRUE(PumpUntil([&] {
        return std::count(caller_got_.begin(), caller_got_.end(), '>') == 4000 && MarkerOn(6);
    }));
    SpoilDropFile();
    close(sv_[0]);
    sv_[0] = -1;
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99);
    ExpectDropFileWrittenBack();
}

// The board ends the door while its caller takes nothing: the FOSSIL's buffer is full and
// the door waits in it for room. The door still ends, through its exit chain.
TEST_F(FossilE2e, EndedWhileTheCallerTakesNothing) {
    int small = 1;
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    const std::string keys(3000, 'x');  // each redraws the marker: far more than is taken
    ASSERT_EQ(write(sv_[0], keys.data(), keys.size()), ssize_t(keys.size()));
    ASSERT_TRUE(Await(
        [&] {
            int waiting = 0;
            ioctl(sv_[0], FIONREAD, &waiting);
            return waiting > 0 && e2e::WaitUntilIdle(pid, std::chrono::seconds(0));
        },
        false));
    kill(pid, SIGTERM);
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 128 + SIGTERM) << run.errout;
    ExpectDropFileWrittenBack();
}

// A board that asks for the UART on a PC with a resident FOSSIL: nothing initialises the
// port in the FOSSIL, and the UART has the line as without it.
TEST_F(FossilE2e, TheUartPathBesideTheFossil) {
    SessionInfo s = drop_;
    s.SetPortType(0);
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    e2e::DoorRun run;
    std::string got = Choose(Start(), run);
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_EQ(term_.Row(10).substr(30), " sLOW lOGON sELECTED...");
}

// Without a resident FOSSIL the board's port type 3 cannot be served: the open fails.
TEST_F(FossilE2e, WithoutTheFossilTheOpenFails) {
    extra_env_.clear();
    pid_t pid = Start();
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 2950 & 0xFF);
    EXPECT_NE(run.errout.find("Failed to open port..."), std::string::npos) << run.errout;
    EXPECT_NE(run.errout.find("Error code: 134"), std::string::npos) << run.errout;
}

// A door whose own code faults: the board still gets its files back and a level of 0, and
// the report of the trapped error reaches the caller and the local screen.
class FaultE2e : public RemoteE2e {
  protected:
    void Fault(const std::string& kind, const std::string& error_line) {
        program_ = FAULT_DOOR_BIN;
        extra_env_ = {"FAULT_KIND=" + kind};
        pid_t pid = Start();
        ASSERT_TRUE(PumpUntil([&] { return term_.Row(1) == "The door is at work."; }));
        SpoilDropFile();
        ASSERT_EQ(write(sv_[0], "k", 1), 1);
        // The report's first line, and its error line seven rows below.
        const std::string trapped = "  * ZEPHOR has trapped a runtime error.";
        int row = 0;
        ASSERT_TRUE(PumpUntil([&] {
            for (row = 1; row <= 17; ++row)
                if (term_.Row(row) == trapped) return term_.Row(row + 7).find(error_line) == 0;
            return false;
        }));
        e2e::DoorRun run = End(pid);
        EXPECT_EQ(run.level, 0) << run.errout;
        auto local = e2e::Lines(run.screen);
        auto at = std::find_if(local.begin(), local.end(),
                               [&](const std::string& l) { return l.rfind(trapped, 0) == 0; });
        ASSERT_LT(at + 7, local.end()) << run.screen;
        EXPECT_EQ(at[7].substr(0, error_line.size()), error_line);
        // The address is the faulting instruction's, as four and four hexadecimal digits.
        std::string address = term_.Row(row + 7).substr(error_line.size());
        EXPECT_EQ(address.size(), 9u) << address;
        EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF:"), std::string::npos) << address;
        EXPECT_EQ(at[7].substr(0, error_line.size() + 9), error_line + address);
        EXPECT_EQ(run.errout.find("Runtime error"), std::string::npos) << run.errout;
        ExpectDropFileWrittenBack();
    }
};

TEST_F(FaultE2e, ADivisionByZero) {
    Fault("divide", "  FATAL ERROR: Division by zero at ");
}

TEST_F(FaultE2e, ABadMemoryAccess) {
    Fault("memory", "  FATAL ERROR: Bad pointer operation at ");
}

// A fault in the exit chain is not caught again: the process ends by its signal at once,
// rather than faulting for ever or hanging.
TEST_F(FaultE2e, InTheExitChainTheSignalEndsIt) {
    program_ = FAULT_DOOR_BIN;
    extra_env_ = {"FAULT_KIND=exit"};
    pid_t pid = Start();
    ASSERT_TRUE(PumpUntil([&] { return term_.Row(1) == "The door is at work."; }));
    ASSERT_EQ(write(sv_[0], "k", 1), 1);
    int status = 0;
    ASSERT_TRUE(Await([&] { return waitpid(pid, &status, WNOHANG) == pid; }, false));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
}

// A signal that ends the door while the batch file runs, sent to the door's pid alone as a
// board sends it: it reaches the batch file's whole group, its long-running program too; the
// door ends once the group is gone, the swap file goes, the board's files are written back,
// the level says which signal, and the caller's line is closed with the door. A group that
// takes no notice is killed after 5 seconds. Ctrl-C at a terminal reaches the door's whole
// group, as kill(-pid) does.
TEST_F(RemoteE2e, ASignalWhileTheBatchFileRunsEndsItsWholeGroupThroughTheExitChain) {
    const struct {
        int signo;
        bool group;
        int level;
        bool ignored;  // the batch file and its program ignore the signal (SIGTERM)
    } cases[] = {{SIGTERM, false, 143, false}, {SIGHUP, false, 129, false},
                 {SIGINT, false, 130, false},  {SIGQUIT, false, 131, false},
                 {SIGINT, true, 130, false},   {SIGTERM, false, 143, true}};
    for (const auto& c : cases) {
        const std::string what = std::string(strsignal(c.signo)) +
                                 (c.group ? " to the group" : "") + (c.ignored ? ", ignored" : "");
        if (&c != cases) {  // a fresh line and drop file for every case but the first
            TearDown();
            for (int& fd : sv_) fd = -1;
            SetUp();
            term_.Feed("\x1b[2J", 4);  // the last case's menu is not this one's
        }
        for (const char* f : {"/started", "/batch.pid", "/screen.txt"})
            std::filesystem::remove(dir_.path() + f);
        const std::string batch = std::string("ulimit -c 0\n") + (c.ignored ? "trap '' TERM" : "") +
                                  "\n: > started\necho $$ > batch.pid\nsleep 300\n";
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
        const std::string batch_pid = e2e::Slurp(dir_.path() + "/batch.pid");
        const std::string children = "/proc/" + batch_pid.substr(0, batch_pid.size() - 1) +
                                     "/task/" + batch_pid.substr(0, batch_pid.size() - 1) +
                                     "/children";
        // The program running, not the shell's copy of itself that is about to become it
        // (which takes SIGINT as the shell does, and then runs on).
        pid_t sleep_pid = 0;
        ASSERT_TRUE(Await([&] {
            std::string child = e2e::Slurp(children);
            if (child.empty()) return false;
            sleep_pid = std::stoi(child);
            return e2e::Slurp("/proc/" + std::to_string(sleep_pid) + "/comm") == "sleep\n";
        })) << what;
        // The board's files, the door's own (its node lock, the call log, the screen dump)
        // and the batch file's; anything else in the directory is the swap file.
        const std::set<std::string> known = {"HARBORS.CF0",  "HRBDOOR.DA0", "HRBDOOR.LK0",
                                             "SPEEDGAT.LOG", "batch.pid",   "normal.bat",
                                             "screen.txt",   "started",     "stderr.txt"};
        auto others = [&] {
            std::vector<std::string> found;
            for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
                if (!known.count(e.path().filename().string()))
                    found.push_back(e.path().filename().string());
            return found;
        };
        EXPECT_EQ(others().size(), 1u) << "the swap file, while the batch file runs";
        auto sent = std::chrono::steady_clock::now();
        kill(c.group ? -pid : pid, c.signo);
        e2e::DoorRun run = End(pid);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        // Nothing holds the caller's line any more: the caller sees it closed.
        pollfd p{sv_[0], POLLIN, 0};
        char buf[4096];
        ssize_t n = 1;
        while (n > 0 && poll(&p, 1, 2000) > 0) n = read(sv_[0], buf, sizeof buf);
        EXPECT_EQ(n, 0) << what << ": the caller's line is still open";
        // A program left running fails the test, and is ended here.
        EXPECT_FALSE(kill(sleep_pid, 0) == 0 && kill(sleep_pid, SIGKILL) == 0) << what;
        EXPECT_EQ(run.level, c.level) << what << run.errout;
        if (c.ignored)
            EXPECT_GE(took, 5.0) << what;
        else
            EXPECT_LT(took, 5.0) << what;
        ExpectDropFileWrittenBack();
        EXPECT_EQ(others(), std::vector<std::string>{}) << what;
    }
}

// Another program that holds a file open, denying everyone else, as a board does while it
// writes its drop file; it lets go half a second after it is told.
class FileHolder {
  public:
    explicit FileHolder(const std::string& path) {
        if (pipe(ready_) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            pc::Machine other(testpc::HeadlessConfig());
            uint16_t h = 0;
            char c = other.dos().Open(path, 0x12, h) == 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t w = write(ready_[1], &c, 1);
            [[maybe_unused]] ssize_t r = read(release_[0], &c, 1);
            usleep(500'000);
            _exit(0);
        }
        char c = 0;
        held_ = read(ready_[0], &c, 1) == 1 && c == 'y';
    }
    ~FileHolder() {
        ReleaseInHalfASecond();
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) close(fd);
    }
    bool held() const { return held_; }
    void ReleaseInHalfASecond() {
        if (!released_) released_ = write(release_[1], "x", 1) == 1;
    }

  private:
    int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false, released_ = false;
};

// A board that holds the drop file for half a second as the door starts, and again as it
// writes the file back: the door waits for it (a second at the most), reads it (the caller
// gets the menu, which a door without its drop file never sends), and writes it back.
TEST_F(RemoteE2e, ADropFileHeldForAMomentIsWaitedFor) {
    const std::string drop = dir_.path() + "/HRBDOOR.DA0";
    pid_t pid = -1;
    {
        FileHolder board(drop);
        ASSERT_TRUE(board.held());
        pid = Start();
        board.ReleaseInHalfASecond();
    }
    ASSERT_TRUE(PumpUntil([&] { return MarkerOn(6); }));
    SpoilDropFile();
    auto sent = std::chrono::steady_clock::now();
    {
        FileHolder board(drop);
        ASSERT_TRUE(board.held());
        kill(pid, SIGTERM);
        board.ReleaseInHalfASecond();
    }
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 128 + SIGTERM) << run.errout;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
    ExpectDropFileWrittenBack();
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
            program_ = dir_.path() + "/alone/speedgate";
            std::filesystem::copy_file(SPEEDGATE_BIN, program_,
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
        // Where it looked, as the host writes it: the current directory and PATH.
        EXPECT_NE(line.find(" in " + dir_.path() + " (the current directory)"), std::string::npos)
            << line;
        EXPECT_NE(line.find("along PATH (/usr/bin:/bin)"), std::string::npos) << line;
        EXPECT_EQ(run.errout.find(c.logged, at + 1), std::string::npos) << "said once";
    }
}

}  // namespace
