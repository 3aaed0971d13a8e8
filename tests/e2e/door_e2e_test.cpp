// The real program on a sample board: what the screen shows, the error levels, and the
// board's files after the door has ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "door/records.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

std::string Pad(const std::string& s) {
    return s + std::string(80 - s.size(), ' ');
}

// The logon menu as the local screen shows it, marker on the third entry.
std::vector<std::string> ExpectedMenu() {
    std::vector<std::string> rows(25, Pad(""));
    rows[1] = Pad(std::string(16, ' ') + "SPEEDGATE V3.00");
    const char* entries[] = {"bORiNG", "sLOW", "nORMAL", "fAST", "uLTRA fAST!"};
    for (int i = 0; i < 5; ++i)
        rows[size_t(3 + i)] = Pad(std::string(29, ' ') + "LOGON  : " + entries[i]);
    rows[5][27] = '>';
    rows[9] = Pad(std::string(20, ' ') + "Use the arrows to select the type of logon");
    return rows;
}

class DoorE2e : public ::testing::Test {
  protected:
    void WriteBoard() {
        SessionInfo s = testpc::SampleSession();
        for (size_t i = 0x569; i < SessionInfo::kSize; ++i) s.bytes()[i] = uint8_t(i * 31);
        drop_ = s;
        BoardConfig c = testpc::SampleConfig();
        testpc::WriteBoardFiles(dir_.path(), s, c);
    }
    testpc::TempDir dir_;
    SessionInfo drop_;
};

TEST_F(DoorE2e, NoDropFile) {
    const std::string cells_file = dir_.path() + "/cells.bin";
    e2e::DoorRun run = e2e::RunDoor(dir_.path(), {}, {"PC_SCREEN_CELLS=" + cells_file});
    EXPECT_EQ(run.level, 100);
    // The log is UTF-8 text with LF line ends.
    EXPECT_NE(run.errout.find("\u25A0 eRROR! nO dROPFiLE wAS fOUND.\n"), std::string::npos);
    EXPECT_EQ(run.errout.find_first_of("\r\a"), std::string::npos) << run.errout;
    auto rows = e2e::Lines(run.screen);
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0].rfind("\u25A0 eRROR! nO dROPFiLE wAS fOUND.   ", 0), 0u) << rows[0];
    // The cells as the screen memory holds them: code page 437 and attribute, every cell.
    std::string cells = e2e::Slurp(cells_file);
    ASSERT_EQ(cells.size(), 25u * 80u * 2u);
    EXPECT_EQ(cells.substr(0, 6), std::string("\xFE\x07 \x07"
                                              "e\x07",
                                              6));
}

// A port that does not open: the design's line and level, and the log says why.
TEST_F(DoorE2e, WhyThePortDidNotOpenIsLogged) {
    const struct {
        uint8_t com;
        int level;
        const char* logged;
    } cases[] = {
        {1, 202,
         "COM1 did not open (level 202): no UART answers at 3F8h (IRQ 4); PC_COM1 is "
         "not set"},
        {9, 200,
         "COM9 did not open (level 200): the drop file names COM port 9; the door "
         "drives COM1 to COM8"},
    };
    for (const auto& c : cases) {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(c.com);
        testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
        e2e::DoorRun run = e2e::RunDoor(dir_.path(), {});
        EXPECT_EQ(run.level, c.level);
        EXPECT_NE(run.errout.find("Failed to open port..."), std::string::npos) << run.errout;
        EXPECT_NE(run.errout.find(c.logged), std::string::npos) << run.errout;
    }
}

TEST_F(DoorE2e, CommandLineLevels) {
    WriteBoard();
    const struct {
        std::vector<std::string> args;
        int level;
        const char* shown;
    } cases[] = {
        {{"-?"}, 0, " -?  This help screen switch"},
        {{"X", "-?"}, 1, "Unknown or incorrect argument on command line."},
        {{"-N:5"}, 2, "Invalid or missing value in -N:x. \"x\" should be 0..9"},
        {{"-N5"}, 100, "eRROR! nO dROPFiLE"},
    };
    for (const auto& c : cases) {
        e2e::DoorRun run = e2e::RunDoor(dir_.path(), c.args);
        EXPECT_EQ(run.level, c.level) << c.args[0];
        EXPECT_NE(run.screen.find(c.shown), std::string::npos) << c.args[0] << "\n" << run.screen;
        // The help screen and a command-line error are no call: no node lock, no call-log line.
        const bool call = c.level == 100;
        EXPECT_EQ(std::filesystem::exists(dir_.path() + "/HRBDOOR.LK0"), false) << c.args[0];
        EXPECT_EQ(std::filesystem::exists(dir_.path() + "/HRBDOOR.LK5"), call) << c.args[0];
        EXPECT_EQ(e2e::Lines(e2e::Slurp(dir_.path() + "/SPEEDGAT.LOG")).size(), call ? 1u : 0u)
            << c.args[0];
    }
    // Nor does the help screen wait for a node that another door holds.
    pid_t first = e2e::StartDoor(dir_.path(), {}, {});
    ASSERT_TRUE(e2e::WaitUntilIdle(first));
    e2e::DoorRun help = e2e::RunDoor(dir_.path(), {"-N0", "-?"});
    EXPECT_EQ(help.level, 0) << help.errout;
    EXPECT_EQ(help.errout.find("in use"), std::string::npos) << help.errout;
    kill(first, SIGTERM);
    EXPECT_EQ(e2e::Finish(first, dir_.path()).level, 143);
    EXPECT_EQ(e2e::Lines(e2e::Slurp(dir_.path() + "/SPEEDGAT.LOG")).size(), 2u);
}

TEST_F(DoorE2e, MenuThenSignalsWriteTheBoardFilesBack) {
    WriteBoard();
    for (int signo : {SIGTERM, SIGHUP, SIGQUIT}) {
        pid_t pid = e2e::StartDoor(dir_.path(), {}, {});
        ASSERT_TRUE(e2e::WaitUntilIdle(pid));
        kill(pid, signo);
        e2e::DoorRun run = e2e::Finish(pid, dir_.path());
        EXPECT_EQ(run.level, 128 + signo);
        EXPECT_EQ(e2e::Lines(run.screen), ExpectedMenu());

        // Every byte as the board wrote it, but the minutes left that the door stores.
        std::string after = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");
        ASSERT_EQ(after.size(), SessionInfo::kSize);
        std::string before(reinterpret_cast<const char*>(drop_.bytes().data()), SessionInfo::kSize);
        for (size_t i : {0x525u, 0x526u}) after[i] = before[i] = 0;
        EXPECT_EQ(after, before);
    }
}

// The board's faults under the real door: its own process on a host whose files fail as a
// board's machine fails them (the door built on the tests' host for files). A disk too full
// for the configuration's write-back, which the board cut short while the door ran: not made
// at all (not part of it), the drop file beside it written back whole, the runtime's "Disk
// write error" as the level and the file named in the log. A drop file the door may not open,
// or that another program keeps locked: 21 attempts over a second, then no drop file. Calls
// that signals interrupt: made again, nothing lost.
TEST_F(DoorE2e, TheBoardsFaultsUnderTheDoorsFiles) {
    const std::string denied = "access denied (another program holds it locked, or no permission)";
    const struct {
        const char* what;
        std::string faults;
        bool at_the_menu;  // the board ends the door there with SIGTERM
        int level;
        std::string logged;
    } cases[] = {
        {"a full disk at the write-back", "reserve HARBORS.CF0 ENOSPC", true, 101,
         "HARBORS.CF0 not written back: disk write error"},
        {"a drop file it may not open", "open HRBDOOR.DA0 EACCES", false, 100,
         "HRBDOOR.DA0 not read: " + denied + ", through 21 attempts"},
        {"a drop file locked for ever", "lock HRBDOOR.DA0 EAGAIN", false, 100,
         "HRBDOOR.DA0 not read: " + denied + ", through 21 attempts"},
        {"interrupted calls",
         "open HRBDOOR.DA0 EINTR 2; read HRBDOOR.DA0 EINTR 3; write HRBDOOR.DA0 EINTR 3", true, 143,
         ""},
    };
    for (const auto& c : cases) {
        const SessionInfo session = testpc::SampleSession();
        const BoardConfig config = testpc::SampleConfig();
        testpc::WriteBoardFiles(dir_.path(), session, config);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid =
            e2e::StartDoor(dir_.path(), {}, {"FAULT_FILES=" + c.faults}, {}, FAULT_FILES_DOOR_BIN);
        const bool full_disk = c.level == 101;
        if (c.at_the_menu) {
            ASSERT_TRUE(e2e::WaitUntilIdle(pid)) << c.what;
            if (full_disk) {
                ASSERT_EQ(truncate((dir_.path() + "/HARBORS.CF0").c_str(), 0), 0);
            }
            kill(pid, SIGTERM);
        }
        e2e::DoorRun run = e2e::Finish(pid, dir_.path());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.level, c.level) << c.what << run.errout;
        if (!c.logged.empty()) {
            EXPECT_NE(run.errout.find(c.logged), std::string::npos) << c.what << run.errout;
        }
        if (c.level == 100) {
            EXPECT_NE(run.errout.find("eRROR! nO dROPFiLE wAS fOUND."), std::string::npos)
                << run.errout;
            EXPECT_GE(took, std::chrono::seconds(1)) << c.what;
        }
        EXPECT_EQ(std::filesystem::file_size(dir_.path() + "/HARBORS.CF0"),
                  full_disk ? 0u : BoardConfig::kSize)
            << c.what << ": a write-back cut short";
        std::string drop = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");
        EXPECT_EQ(drop, std::string(reinterpret_cast<const char*>(session.bytes().data()),
                                    SessionInfo::kSize))
            << c.what;
    }
}

// A listening door waits for its caller when it opens the port: a signal there still ends it
// with the signal's level, through the exit chain, as a board expects.
TEST_F(DoorE2e, ASignalWhileWaitingForTheCaller) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        std::filesystem::remove(dir_.path() + "/stderr.txt");  // the door before said it too
        pid_t pid = e2e::StartDoor(dir_.path(), {}, {"PC_COM1=listen:127.0.0.1:0"});
        ASSERT_NE(e2e::ListeningPort(dir_.path()), 0) << e2e::Slurp(dir_.path() + "/stderr.txt");
        ASSERT_TRUE(e2e::WaitUntilIdle(pid));
        kill(pid, signo);
        e2e::DoorRun run = e2e::Finish(pid, dir_.path());
        EXPECT_EQ(run.level, 128 + signo) << strsignal(signo) << run.errout;
    }
}

// The caller's socket of a listening door is not handed to the batch file (nor to what it
// leaves running): only a child told of the line (PC_COMn=fd:N) gets it.
TEST_F(DoorE2e, TheBatchFileDoesNotInheritTheCallersSocket) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    const std::string batch = "ls -l /proc/$$/fd > fds.txt\n";
    testpc::WriteFile(dir_.path() + "/normal.bat", batch.data(), batch.size());
    pid_t pid = e2e::StartDoor(dir_.path(), {}, {"PC_COM1=listen:127.0.0.1:0"});
    int port = e2e::ListeningPort(dir_.path());
    ASSERT_NE(port, 0) << e2e::Slurp(dir_.path() + "/stderr.txt");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The menu, then Enter for the logon under the marker.
    std::string seen;
    char buf[4096];
    while (seen.find("LOGON") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        seen.append(buf, size_t(n));
    }
    ASSERT_TRUE(e2e::WaitUntilIdle(pid));
    ASSERT_EQ(write(fd, "\r", 1), 1);
    e2e::DoorRun run = e2e::Finish(pid, dir_.path());
    close(fd);
    EXPECT_EQ(run.level, 0) << run.errout;
    std::string fds = e2e::Slurp(dir_.path() + "/fds.txt");
    EXPECT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// Through the video BIOS instead of the screen memory (-D), and on an EGA, the screen is the
// same.
TEST_F(DoorE2e, MenuThroughTheBiosAndOnAnEga) {
    WriteBoard();
    const std::pair<std::vector<std::string>, std::vector<std::string>> runs[] = {
        {{"-D"}, {}}, {{}, {"PC_VIDEO=ega"}}, {{"-d", "-Q"}, {"PC_VIDEO=cga"}}};
    for (const auto& [args, env] : runs) {
        pid_t pid = e2e::StartDoor(dir_.path(), args, env);
        ASSERT_TRUE(e2e::WaitUntilIdle(pid));
        kill(pid, SIGTERM);
        e2e::DoorRun run = e2e::Finish(pid, dir_.path());
        EXPECT_EQ(run.level, 143);
        EXPECT_EQ(e2e::Lines(run.screen), ExpectedMenu());
    }
}

// One door a node: a second door on the node ends at once with 98 and leaves the board's
// files alone; another node is not held; a door that was killed leaves no lock behind.
TEST_F(DoorE2e, OneDoorANode) {
    WriteBoard();
    testpc::WriteBoardFiles(dir_.path(), drop_, testpc::SampleConfig(), 1);
    pid_t first = e2e::StartDoor(dir_.path(), {}, {});
    ASSERT_TRUE(e2e::WaitUntilIdle(first));
    std::string drop_before = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");

    e2e::DoorRun second = e2e::RunDoor(dir_.path(), {});
    EXPECT_EQ(second.level, 98);
    EXPECT_NE(second.errout.find("Node 0 is in use by another door ("), std::string::npos)
        << second.errout;
    EXPECT_NE(second.errout.find("HRBDOOR.LK0 is held"), std::string::npos) << second.errout;
    EXPECT_EQ(e2e::Slurp(dir_.path() + "/HRBDOOR.DA0"), drop_before);

    pid_t other_node = e2e::StartDoor(dir_.path(), {"-N1"}, {});
    EXPECT_TRUE(e2e::WaitUntilIdle(other_node));
    kill(other_node, SIGTERM);
    EXPECT_EQ(e2e::Finish(other_node, dir_.path()).level, 143);

    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    pid_t after = e2e::StartDoor(dir_.path(), {}, {});
    EXPECT_TRUE(e2e::WaitUntilIdle(after));
    kill(after, SIGTERM);
    EXPECT_EQ(e2e::Finish(after, dir_.path()).level, 143);
}

// Every call leaves one line in the board's call log, or in the file SPEEDGATE_LOG names: its
// start, node, level, length, the logon chosen (none here) and the caller's name, with any
// control character of the name made harmless.
TEST_F(DoorE2e, CallLog) {
    SessionInfo s = testpc::SampleSession();
    s.SetUserName("JOHN\r\nDOE");
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    pid_t pid = e2e::StartDoor(dir_.path(), {}, {});
    ASSERT_TRUE(e2e::WaitUntilIdle(pid));
    kill(pid, SIGTERM);
    EXPECT_EQ(e2e::Finish(pid, dir_.path()).level, 143);
    EXPECT_EQ(e2e::RunDoor(dir_.path(), {"-N7"}).level, 100);
    const std::string elsewhere = dir_.path() + "/elsewhere.log";
    EXPECT_EQ(e2e::RunDoor(dir_.path(), {"-N8"}, {"SPEEDGATE_LOG=" + elsewhere}).level, 100);

    auto log = e2e::Lines(e2e::Slurp(dir_.path() + "/SPEEDGAT.LOG"));
    ASSERT_EQ(log.size(), 2u);
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node=(\d) level=(\d+) length=\d+:\d\d:\d\d logon=(\S+) caller=(.*))");
    const std::array<std::array<std::string, 4>, 2> expected = {
        {{"0", "143", "-", "JOHN??DOE"}, {"7", "100", "-", ""}}};
    for (size_t i = 0; i < log.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log[i], m, line)) << log[i];
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(m[k + 1], expected[i][k]) << log[i];
    }
    auto other = e2e::Lines(e2e::Slurp(elsewhere));
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].find(" node=8 level=100 "), std::string::npos) << other[0];
}

// A door on a listening port tells the sysop where it waits for its caller (here on the log,
// headless), and the port it names is the one the caller gets in on.
TEST_F(DoorE2e, ListeningDoorSaysWhereItWaits) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    s.SetComPort(1);
    testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
    pid_t pid = e2e::StartDoor(dir_.path(), {}, {"PC_COM1=telnet:127.0.0.1:0"});
    int port = e2e::ListeningPort(dir_.path());
    ASSERT_NE(port, 0) << e2e::Slurp(dir_.path() + "/stderr.txt");

    int caller = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string seen;
    char buf[4096];
    for (ssize_t n; seen.find("SPEEDGATE V3.00") == std::string::npos &&
                    (n = read(caller, buf, sizeof buf)) > 0;)
        seen.append(buf, size_t(n));
    EXPECT_NE(seen.find("SPEEDGATE V3.00"), std::string::npos);
    close(caller);
    EXPECT_EQ(e2e::Finish(pid, dir_.path()).level, 99);
}

// The helper that the tests above wait with knows poll on this host's architecture.
TEST(IdleHelper, SeesAProcessWaitingInPoll) {
    pid_t pid = fork();
    if (pid == 0) {
        poll(nullptr, 0, -1);
        _exit(0);
    }
    EXPECT_TRUE(e2e::WaitUntilIdle(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

namespace {

// A door on a listening port looks at the board first: a call that cannot go ahead ends at
// once with its level, and the door never answers a caller or says it waits for one. One in
// local mode never answers either: a caller who connects hears nothing from it.
TEST(ListeningDoorE2e, ChecksTheBoardBeforeItWaitsForACaller) {
    testpc::TempDir dir;
    SessionInfo remote = testpc::SampleSession();
    remote.SetLocalFlag(false);
    SessionInfo on_com2 = remote;
    on_com2.SetComPort(2);
    const struct {
        const char* what;
        std::optional<SessionInfo> drop;  // none: no drop file
        std::vector<std::string> args;
        int level;
    } cases[] = {
        {"no drop file", std::nullopt, {"-N3"}, 100},
        {"no DOOR32.SYS", std::nullopt, {"--drop", dir.path() + "/DOOR32.SYS", "-N3"}, 100},
        {"node in use", remote, {"-N1"}, 98},
        {"COM2 not wired", on_com2, {"-N4"}, 202},
    };
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig(), 1);
    pid_t holder = e2e::StartDoor(dir.path(), {"-N1"}, {});
    ASSERT_TRUE(e2e::WaitUntilIdle(holder));
    for (const auto& c : cases) {
        if (c.drop) testpc::WriteBoardFiles(dir.path(), *c.drop, testpc::SampleConfig(), 4);
        for (const char* kind : {"listen:", "telnet:"}) {
            pid_t pid = e2e::StartDoor(dir.path(), c.args,
                                       {std::string("PC_COM1=") + kind + "127.0.0.1:0"});
            int status = 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (kill(pid, 0) == 0) {
                ADD_FAILURE() << c.what << " " << kind << ": still waiting";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            EXPECT_EQ(WEXITSTATUS(status), c.level) << c.what << " " << kind;
            std::string log = e2e::Slurp(dir.path() + "/stderr.txt");
            EXPECT_EQ(log.find("waiting for a caller"), std::string::npos)
                << c.what << " " << kind << ":\n"
                << log;
        }
    }
    kill(holder, SIGTERM);
    EXPECT_EQ(e2e::Finish(holder, dir.path()).level, 143);

    // Local mode on a telnet port: the port is bound, and a caller who connects is left
    // unanswered (no negotiation, no menu) until the door ends and the connection goes.
    testpc::WriteBoardFiles(dir.path(), remote, testpc::SampleConfig(), 5);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len), 0);
    close(probe);
    const int port = ntohs(at.sin_port);
    pid_t local = e2e::StartDoor(dir.path(), {"-N5", "-L"},
                                 {"PC_COM1=telnet:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(e2e::WaitUntilIdle(local));
    int caller = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    pollfd p{caller, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "the local door answered its caller";
    kill(local, SIGTERM);
    e2e::DoorRun run = e2e::Finish(local, dir.path());
    EXPECT_EQ(run.level, 143);
    EXPECT_EQ(run.errout.find("waiting for a caller"), std::string::npos) << run.errout;
    char byte = 0;
    EXPECT_LE(read(caller, &byte, 1), 0) << "the caller was greeted";
    close(caller);
}

}  // namespace
