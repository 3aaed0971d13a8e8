// The real program started by a board that writes another format's drop file (--drop): the
// caller's line from the file's handle or from PC_COMn, and the file written back in the
// board's format however the door ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "door/records.h"
#include "e2e/caller_terminal.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

// A telnet caller on the board's socket 5, as the board's DOOR32.SYS names it.
std::vector<std::string> Door32Lines() {
    return {"2", "5", "38400", "Other Board 2.1", "17", "John Doe", "Johnny", "30", "45", "1", "1"};
}

// A caller on COM1 at node 1, with the lines of the full layout.
std::vector<std::string> DoorSysLines() {
    return {"COM1:",      "38400",       "8",         "1",        "38400",       "Y",
            "N",          "Y",           "Y",         "JANE ROE", "Shelbyville", "555-0100",
            "555-0199",   "SECRET",      "55",        "123",      "12/31/2026",  "2700",
            "45",         "GR",          "24",        "Y",        "1",           "1",
            "01/01/2030", "42",          "Z",         "7",        "9",           "100",
            "2048",       "04/01/1970",  "C:\\USERS", "C:\\GEN",  "Big Sysop",   "Janey",
            "00:00",      "Y",           "N",         "Y",        "7",           "0",
            "12/31/2026", "21:14",       "20:02",     "10",       "1",           "300",
            "400",        "Likes doors", "12",        "6"};
}

class DropE2e : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void TearDown() override {
        for (int fd : {sv_[0], sv_[1], local_, local_slave_})
            if (fd >= 0) close(fd);
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    void WriteDrop(const std::string& name, const std::string& text) {
        testpc::WriteFile(Path(name), text.data(), text.size());
    }

    // The door with the door's end of the socket pair on descriptor line_fd, headless or with
    // the sysop's console on a pseudo-terminal of the test's own.
    pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                int line_fd, bool local_terminal) {
        if (local_terminal) {
            winsize ws{25, 80, 0, 0};
            if (openpty(&local_, &local_slave_, nullptr, nullptr, &ws) != 0) return -1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (local_terminal) {
                close(local_);
                if (login_tty(local_slave_) != 0) _exit(127);
            } else {
                setsid();
            }
            close(sv_[0]);
            if (sv_[1] != line_fd) {
                dup2(sv_[1], line_fd);
                close(sv_[1]);
            }
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            int err = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(err);
            std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HARBORNET=" + dir_.path(),
                                            "PC_SCREEN_DUMP=" + Path("screen.txt"),
                                            local_terminal ? "PC_CONSOLE=tty" : "PC_CONSOLE=none",
                                            "TERM=xterm"};
            env.insert(env.end(), extra_env.begin(), extra_env.end());
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::vector<std::string> all = {SPEEDGATE_BIN};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(SPEEDGATE_BIN, argv.data(), envp.data());
            _exit(127);
        }
        close(sv_[1]);
        sv_[1] = -1;
        return pid;
    }
    // Waits until cond holds, reading the caller's side and the sysop's terminal meanwhile.
    template <typename Cond>
    bool Await(Cond cond) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p[2] = {{caller_gone_ ? -1 : sv_[0], POLLIN, 0}, {local_, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if (p[1].revents) {
                ssize_t n = read(local_, buf, sizeof buf);
                if (n > 0) sysop_.Feed(buf, size_t(n));
            }
            if (p[0].revents) {
                ssize_t n = read(sv_[0], buf, sizeof buf);
                if (n <= 0) {
                    caller_gone_ = true;  // the door has closed the line
                    continue;
                }
                caller_.Feed(buf, size_t(n));
                caller_got_.append(buf, size_t(n));
            }
        }
        return true;
    }
    e2e::DoorRun End(pid_t pid) {
        int status = 0;
        bool ended = Await([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the door did not end";
        }
        e2e::DoorRun run;
        run.level = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.errout = e2e::Slurp(Path("stderr.txt"));
        run.screen = e2e::Slurp(Path("screen.txt"));
        return run;
    }
    void CallerHangsUp() {
        close(sv_[0]);
        sv_[0] = -1;
    }
    void SysopTypes(std::string_view keys) const {
        ASSERT_EQ(write(local_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    testpc::TempDir dir_;
    int sv_[2] = {-1, -1};
    int local_ = -1, local_slave_ = -1;
    e2e::CallerTerminal caller_;
    e2e::CallerTerminal sysop_{true};
    std::string caller_got_;
    bool caller_gone_ = false;
};

// What the caller receives up to the menu's marker, from a door the design's own way: its
// drop file and configuration, PC_COM1=fd:3.
std::string MenuOnTheDesignsPath() {
    testpc::TempDir dir;
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    s.SetUserName("John Doe");
    testpc::WriteBoardFiles(dir.path(), s, testpc::SampleConfig());
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        close(sv[0]);
        dup2(sv[1], 3);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        std::string harbornet = "HARBORNET=" + dir.path();
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), harbornet.data(),
                        const_cast<char*>("PC_CONSOLE=none"), const_cast<char*>("PC_COM1=fd:3"),
                        nullptr};
        char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execve(SPEEDGATE_BIN, argv, envp);
        _exit(127);
    }
    close(sv[1]);
    e2e::CallerTerminal term;
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(term.MarkerOn(6) && e2e::WaitUntilIdle(pid, std::chrono::seconds(0))) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{sv[0], POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(sv[0], buf, sizeof buf);
        if (n <= 0) break;
        term.Feed(buf, size_t(n));
        got.append(buf, size_t(n));
    }
    kill(pid, SIGTERM);
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// DOOR32.SYS with the board's socket as its handle and no PC_COM1: the caller has the menu
// byte for byte as on the design's path, the sysop's first page shows the caller from the
// file, and Down and Enter run the fast logon's batch file.
TEST_F(DropE2e, DoorThirtyTwoWithTheBoardsSocket) {
    const std::string expected = MenuOnTheDesignsPath();
    ASSERT_FALSE(expected.empty());
    WriteDrop("DOOR32.SYS", Join(Door32Lines()));
    const std::string batch = ": > fast-ran\n";
    testpc::WriteFile(Path("fast.bat"), batch.data(), batch.size());
    pid_t pid = Start({"--drop", Path("DOOR32.SYS")}, {}, 5, true);
    ASSERT_TRUE(Await([&] { return caller_.MarkerOn(6) && e2e::WaitUntilIdle(pid, {}); }));
    EXPECT_EQ(caller_got_, expected);
    SysopTypes("\x1bOP");  // F1
    ASSERT_TRUE(Await([&] { return sysop_.Row(1).rfind(" User [John Doe   ", 0) == 0; }))
        << sysop_.Row(1);
    ASSERT_EQ(write(sv_[0], "\x1b[B", 3), 3);
    ASSERT_TRUE(Await([&] { return caller_.MarkerOn(7); }));
    ASSERT_EQ(write(sv_[0], "\r", 1), 1);
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 0) << run.errout;
    struct stat st {};
    EXPECT_EQ(stat(Path("fast-ran").c_str(), &st), 0);
    // The time left went back into the file; the level was not changed.
    std::vector<std::string> after = Door32Lines();
    std::string written = testpc::ReadFile(Path("DOOR32.SYS"));
    EXPECT_TRUE(written == Join(after) || (after[8] = "44", written == Join(after))) << written;
}

// DOOR32.SYS comm type 1: the caller on the board's serial device, here a pseudo-terminal's
// slave on descriptor 6; the caller at the master gets the menu, and hanging up there is
// the carrier lost (99), the file written back.
TEST_F(DropE2e, DoorThirtyTwoWithTheBoardsSerialDevice) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);  // the caller's end stays the test's alone
    std::vector<std::string> lines = Door32Lines();
    lines[0] = "1";
    lines[1] = "6";
    WriteDrop("DOOR32.SYS", Join(lines));
    close(sv_[1]);
    sv_[1] = slave;  // what Start puts on the descriptor
    pid_t pid = Start({"--drop", Path("DOOR32.SYS")}, {}, 6, false);
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.find("Use the arrows") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    EXPECT_NE(got.find("SPEEDGATE V3.00"), std::string::npos) << got;
    ASSERT_TRUE(e2e::WaitUntilIdle(pid));
    close(master);
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99) << run.errout;
    std::string written = testpc::ReadFile(Path("DOOR32.SYS"));
    std::vector<std::string> a_minute_on = lines;
    a_minute_on[8] = "44";
    EXPECT_TRUE(written == Join(lines) || written == Join(a_minute_on)) << written;
}

// The board's PC_COM1 wins over the file's handle: the caller is where PC_COM1 says, and
// the handle (not open here) is not looked at.
TEST_F(DropE2e, AnExplicitPortWinsOverTheHandle) {
    std::vector<std::string> lines = Door32Lines();
    lines[1] = "77";
    WriteDrop("door32.sys", Join(lines));
    pid_t pid = Start({"--drop=" + Path("door32.sys")}, {"PC_COM1=fd:3"}, 3, false);
    ASSERT_TRUE(Await([&] { return caller_.MarkerOn(6); }));
    CallerHangsUp();
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 99) << run.errout;
}

// DOOR.SYS names COM1, which the board wires with PC_COM1=fd:3. The sysop raises the level
// twice and throws the caller out at a real pseudo-terminal: level 1, and the file holds the
// level raised by 10 and the minutes and seconds left, every other line as the board wrote it.
TEST_F(DropE2e, DoorSysWrittenBackAfterTheSysopsKeys) {
    WriteDrop("DOOR.SYS", Join(DoorSysLines()));
    pid_t pid = Start({"--drop", Path("DOOR.SYS")}, {"PC_COM1=fd:3"}, 3, true);
    ASSERT_TRUE(Await([&] { return caller_.MarkerOn(6) && e2e::WaitUntilIdle(pid, {}); }));
    SysopTypes("\x1b[5;2~\x1b[5;2~\x1bq");  // Shift+PgUp twice, Alt-Q
    e2e::DoorRun run = End(pid);
    EXPECT_EQ(run.level, 1) << run.errout;
    std::vector<std::string> after = DoorSysLines();
    after[14] = "65";
    std::string written = testpc::ReadFile(Path("DOOR.SYS"));
    // The call may have crossed a minute of the clock.
    std::vector<std::string> a_minute_on = after;
    a_minute_on[17] = "2640";
    a_minute_on[18] = "44";
    EXPECT_TRUE(written == Join(after) || written == Join(a_minute_on)) << written;
}

// However the call ends (the caller hangs up, the board's SIGTERM), the door writes the file
// back whole from what it read, though the board's copy was spoilt meanwhile.
TEST_F(DropE2e, EveryWayOutWritesTheFileBack) {
    const struct {
        const char* name;
        bool hang_up;
        int level;
    } cases[] = {{"carrier lost", true, 99}, {"SIGTERM", false, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (sv_[0] < 0) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        }
        caller_.Reset();
        caller_gone_ = false;
        WriteDrop("DOOR.SYS", Join(DoorSysLines()));
        pid_t pid = Start({"--drop", Path("DOOR.SYS")}, {"PC_COM1=fd:3"}, 3, false);
        ASSERT_TRUE(Await([&] { return caller_.MarkerOn(6) && e2e::WaitUntilIdle(pid, {}); }));
        WriteDrop("DOOR.SYS", "x");
        if (c.hang_up)
            CallerHangsUp();
        else
            kill(pid, SIGTERM);
        e2e::DoorRun run = End(pid);
        EXPECT_EQ(run.level, c.level) << run.errout;
        std::vector<std::string> a_minute_on = DoorSysLines();
        a_minute_on[17] = "2640";
        a_minute_on[18] = "44";
        std::string written = testpc::ReadFile(Path("DOOR.SYS"));
        EXPECT_TRUE(written == Join(DoorSysLines()) || written == Join(a_minute_on)) << written;
        if (sv_[0] >= 0) close(sv_[0]);
        sv_[0] = -1;
    }
}

// DORINFO of a local call (COM0), by its name and by --drop-format for another name: the
// menu on the local screen, and at the board's SIGTERM the file written back whole.
TEST(DropE2eLocal, DorInfoOfALocalCall) {
    const std::vector<std::string> lines = {
        "Local Board", "Big",        "Sysop", "COM0", "0 BAUD,N,8,1", "0", "JIM",
        "BOB",         "Ogdenville", "1",     "40",   "30",           "0"};
    // A directory deeper than DOS's 79-character names is given a drive of its own.
    const std::string deep = "/" + std::string(60, 'd') + "/" + std::string(40, 'e');
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string subdirectory;
    } cases[] = {{"DORINFO1.DEF", {}, ""},
                 {"caller.txt", {"--drop-format=dorinfo"}, ""},
                 {"DORINFO12.DEF", {}, deep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testpc::TempDir dir;
        std::filesystem::create_directories(dir.path() + c.subdirectory);
        const std::string path = dir.path() + c.subdirectory + "/" + c.name;
        testpc::WriteFile(path, Join(lines).data(), Join(lines).size());
        std::vector<std::string> args = {"--drop", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        pid_t pid = e2e::StartDoor(dir.path(), args, {});
        ASSERT_TRUE(e2e::WaitUntilIdle(pid));
        testpc::WriteFile(path, "x", 1);  // only the write-back makes it whole again
        kill(pid, SIGTERM);
        e2e::DoorRun run = e2e::Finish(pid, dir.path());
        EXPECT_EQ(run.level, 143) << run.errout;
        auto rows = e2e::Lines(run.screen);
        ASSERT_GE(rows.size(), 10u);
        EXPECT_EQ(rows[1].rfind(std::string(16, ' ') + "SPEEDGATE V3.00", 0), 0u) << run.screen;
        std::vector<std::string> a_minute_on = lines;
        a_minute_on[11] = "29";
        std::string written = testpc::ReadFile(path);
        EXPECT_TRUE(written == Join(lines) || written == Join(a_minute_on)) << written;
    }
}

// A file the door cannot take ends the door as a missing drop file does (its line on the
// local screen, level 100), with one line in the board's log naming the file, the line and
// the fault; the file stays as the board wrote it.
TEST(DropE2eBadFiles, EndAsAMissingDropFileWithOneLogLine) {
    auto door32 = [](size_t line, const std::string& value) {
        std::vector<std::string> l = Door32Lines();
        l[line - 1] = value;
        return Join(l);
    };
    std::vector<std::string> short_lines = Door32Lines();
    short_lines.resize(4);
    const struct {
        const char* name;  // the file's name in the board's directory ("": no file)
        std::string text;
        std::vector<std::string> args;  // after --drop PATH
        const char* log;                // after "speedgate: drop file PATH not read: "
    } cases[] = {
        {"", "", {}, "file not found"},
        {"DOOR32.SYS", Join(short_lines), {}, "4 lines; DOOR32.SYS has at least 10"},
        {"DOOR32.SYS",
         door32(8, "high"),
         {},
         "line 8: the security level is \"high\", not a number"},
        {"DOOR32.SYS",
         door32(2, "77"),
         {},
         "line 2: descriptor 77 is not open (comm type 2 hands over a telnet socket)"},
        {"DOOR32.SYS",
         door32(2, "0"),
         {},
         "line 2: descriptor 0 is not a socket (comm type 2 hands over a telnet socket)"},
        {"DOOR32.SYS",
         Join({"1", "0", "19200", "B", "1", "A B", "AB", "10", "10", "0"}),
         {},
         "line 2: descriptor 0 is not a terminal device (comm type 1 hands over a serial "
         "device)"},
        {"DOOR32.SYS",
         Join(Door32Lines()),
         {"--drop-format=door64"},
         "--drop-format=door64 is not one of door32, doorsys and dorinfo"},
        {"CALLER.TXT",
         Join(Door32Lines()),
         {},
         "its name is not door32.sys, door.sys or dorinfoN.def; --drop-format=door32, doorsys "
         "or dorinfo says which it is"},
        {"DORINFO1.DEF",
         Join({"Board", "Big", "Sysop", "COM1", "FAST"}),
         {"--drop-format", "dorinfo"},
         "5 lines; DORINFO has at least 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        testpc::TempDir dir;
        const std::string path = dir.path() + "/" + (*c.name ? c.name : "DOOR32.SYS");
        if (*c.name) testpc::WriteFile(path, c.text.data(), c.text.size());
        std::vector<std::string> args = {"--drop", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::DoorRun run = e2e::RunDoor(dir.path(), args);
        EXPECT_EQ(run.level, 100);
        auto rows = e2e::Lines(run.screen);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].rfind("\u25A0 eRROR! nO dROPFiLE wAS fOUND.", 0), 0u) << rows[0];
        std::vector<std::string> log;
        for (const std::string& l : e2e::Lines(run.errout))
            if (l.rfind("speedgate: ", 0) == 0) log.push_back(l);
        ASSERT_EQ(log.size(), 1u) << run.errout;
        EXPECT_EQ(log[0], "speedgate: drop file " + path + " not read: " + c.log);
        if (*c.name) {
            EXPECT_EQ(testpc::ReadFile(path), c.text);
        }
    }
}

// boardfile's test board runs as it is made: the design's files with the caller on COM1, and
// its DOOR32.SYS of the same caller on the board's socket 3.
TEST_F(DropE2e, TheTestBoardOfBoardfileRuns) {
    const std::string cmd =
        std::string(BOARDFILE_BIN) + " board " + dir_.path() + " --remote >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const struct {
        std::vector<std::string> args, env;
        const char* keys;
        const char* ran;
    } cases[] = {
        {{}, {"PC_COM1=fd:3"}, "\r", "The normal logon ran.\n"},
        {{"--drop", Path("DOOR32.SYS")}, {}, "\x1b[B\r", "The fast logon ran.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ran);
        if (sv_[0] < 0) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        }
        caller_.Reset();
        caller_gone_ = false;
        pid_t pid = Start(c.args, c.env, 3, false);
        ASSERT_TRUE(Await([&] { return caller_.MarkerOn(6) && e2e::WaitUntilIdle(pid, {}); }));
        ASSERT_EQ(write(sv_[0], c.keys, strlen(c.keys)), ssize_t(strlen(c.keys)));
        e2e::DoorRun run = End(pid);
        EXPECT_EQ(run.level, 0) << run.errout;
        EXPECT_EQ(testpc::ReadFile(Path("last-logon.txt")), c.ran);
        close(sv_[0]);
        sv_[0] = -1;
    }
}

}  // namespace
