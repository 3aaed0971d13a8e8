// The real program on a pseudo-terminal of the test's own, read back through a terminal
// emulator: the sysop's screen shows the menu in its colours and code page 437 as UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "door/records.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

class Terminal {
  public:
    Terminal(int rows, int cols) : vt_(vterm_new(rows, cols)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~Terminal() { vterm_free(vt_); }
    void Feed(const char* p, size_t n) { vterm_input_write(vt_, p, n); }
    VTermScreenCell Cell(int row, int col) const {  // 1-based
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &cell);
        return cell;
    }
    std::u32string Text(int row, int from, int to) const {
        std::u32string s;
        for (int c = from; c <= to; ++c)
            s += char32_t(Cell(row, c).chars[0] ? Cell(row, c).chars[0] : ' ');
        return s;
    }
    int Fg(int row, int col) const {
        VTermScreenCell cell = Cell(row, col);
        return VTERM_COLOR_IS_INDEXED(&cell.fg) ? cell.fg.indexed.idx : -1;
    }
    VTermPos Cursor() const {
        VTermPos p{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return p;
    }

    bool Shows(const std::u32string& text) const {
        int rows = 0, cols = 0;
        vterm_get_size(vt_, &rows, &cols);
        for (int row = 1; row <= rows; ++row)
            if (Text(row, 1, cols).find(text) != std::u32string::npos) return true;
        return false;
    }

  private:
    VTerm* vt_;
    VTermScreen* screen_;
};

// Reads everything the door writes until it idles (or ends).
void Pump(int master, Terminal& term, pid_t pid, bool until_idle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            term.Feed(buf, size_t(n));
            continue;
        }
        if (until_idle && e2e::WaitUntilIdle(pid, std::chrono::seconds(0))) {
            // Nothing more to read and the door waits: the frame is complete.
            if (poll(&p, 1, 20) <= 0) return;
        }
    }
}

// Reads what the door writes until the terminal shows what cond wants (or a deadline).
template <typename Cond>
bool PumpUntil(int master, Terminal& term, Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return cond();
        term.Feed(buf, size_t(n));
    }
    return true;
}

// Starts the door on a terminal of its own; with a log, its standard error goes there, as a
// board that logs its doors has it. in_child runs in the door's process before it starts.
pid_t StartOnPty(const std::string& dir, int& master, std::vector<std::string> extra_env = {},
                 const std::string& log = {}, std::vector<std::string> args = {},
                 const std::function<void()>& in_child = {}, winsize ws = {30, 100, 0, 0}) {
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
            close(fd);
        }
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HARBORNET=" + dir, "TERM=xterm"};
        bool lang = false;
        for (const auto& e : extra_env) lang = lang || e.rfind("LANG=", 0) == 0;
        if (!lang) env.push_back("LANG=C.UTF-8");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(SPEEDGATE_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (in_child) in_child();
        execve(SPEEDGATE_BIN, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

TEST(ConsoleE2e, MenuOnTheSysopsTerminal) {
    testpc::TempDir dir;
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    testpc::WriteBoardFiles(dir.path(), s, c);

    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master);
    ASSERT_GT(pid, 0);
    Terminal term(30, 100);
    Pump(master, term, pid, true);

    EXPECT_EQ(term.Text(2, 17, 31), U"SPEEDGATE V3.00");
    EXPECT_EQ(term.Text(6, 28, 44), U"> LOGON  : nORMAL");
    // The terminal's palette: light blue (DOS 9) is bright blue there, index 12.
    const std::pair<int, int> colours[] = {{2, 2}, {4, 2},  {5, 10}, {6, 12},
                                           {7, 5}, {8, 13}, {10, 10}};
    for (const auto& [row, fg] : colours) EXPECT_EQ(term.Fg(row, row == 2 ? 17 : 30), fg) << row;
    EXPECT_EQ(term.Fg(6, 28), 2);  // the marker

    kill(pid, SIGTERM);
    Pump(master, term, pid, false);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    // The last screen stays, and what the door has for the board's log (here the same
    // terminal) comes right below its last text (row 10), then the sysop's prompt; not under
    // the 25 rows of the screen.
    EXPECT_EQ(term.Text(2, 17, 31), U"SPEEDGATE V3.00");
    EXPECT_EQ(term.Text(6, 28, 44), U"> LOGON  : nORMAL");
    EXPECT_EQ(term.Text(11, 1, 40), U"speedgate: ended by SIGTERM (level 143) ");
    EXPECT_EQ(term.Cursor().row, 11);
    EXPECT_EQ(term.Cursor().col, 0);
}

TEST(ConsoleE2e, TheSysopsArrowsMoveTheMarkerAndEnterSelects) {
    testpc::TempDir dir;
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    testpc::WriteBoardFiles(dir.path(), s, c);
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master);
    Terminal term(30, 100);
    auto marker_on = [&](int row) {
        return [&term, row] {
            for (int r = 4; r <= 8; ++r)
                if (term.Text(r, 28, 28) != (r == row ? U">" : U" ")) return false;
            return true;
        };
    };
    ASSERT_TRUE(PumpUntil(master, term, marker_on(6)));
    // Each key after the door has drawn the last one: keys typed ahead are emptied away.
    const std::pair<const char*, int> keys[] = {
        {"\x1b[B", 7}, {"\x1b[B", 8}, {"\x1b[B", 4}, {"\x1b[A", 8}, {"\x1bOA", 7}};
    for (const auto& [bytes, row] : keys) {
        ASSERT_EQ(write(master, bytes, strlen(bytes)), ssize_t(strlen(bytes)));
        EXPECT_TRUE(PumpUntil(master, term, marker_on(row))) << bytes + 1 << " to row " << row;
    }
    ASSERT_EQ(write(master, "\r", 1), 1);
    PumpUntil(master, term, [] { return false; });  // to the end of the output
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(term.Text(10, 21, 71), U"         \u25A0 fAST lOGON sELECTED...                  ");
    EXPECT_EQ(term.Fg(10, 31), 10);
}

// The code page's glyphs as the sysop's locale writes them: UTF-8, or ASCII stand-ins where
// the terminal takes no UTF-8 (LC_ALL over LC_CTYPE over LANG, as the C library reads them).
TEST(ConsoleE2e, CodePageGlyphsFollowTheLocale) {
    const struct {
        std::vector<std::string> env;
        bool utf8;
    } cases[] = {
        {{"LANG=C.UTF-8"}, true},
        {{"LANG=xx_YY.utf8"}, true},  // not installed here: the name says it
        {{"LANG=C"}, false},
        {{"LANG=POSIX"}, false},
        {{"LANG=C.UTF-8", "LC_ALL=C"}, false},
        {{"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
    };
    for (const auto& c : cases) {
        testpc::TempDir dir;  // no drop file: the door shows its error line and ends
        int master = -1;
        pid_t pid = StartOnPty(dir.path(), master, c.env);
        Terminal term(30, 100);
        std::string raw;
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
            raw.append(buf, size_t(n));
            term.Feed(buf, size_t(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_EQ(WEXITSTATUS(status), 100);
        const std::u32string shown =
            c.utf8 ? U"\u25A0 eRROR! nO dROPFiLE wAS fOUND." : U"* eRROR! nO dROPFiLE wAS fOUND.";
        EXPECT_EQ(term.Text(1, 1, 31), shown) << c.env.back();
        bool high = std::any_of(raw.begin(), raw.end(), [](char ch) { return ch & 0x80; });
        EXPECT_EQ(high, c.utf8) << c.env.back();
    }
}

}  // namespace

// The chosen logon's batch file runs through the bundled interpreter with the terminal in
// the mode the sysop had before the door started; afterwards the door draws its whole screen
// again over what the child wrote.
// SIGQUIT ends the door as SIGTERM does, through its exit chain: the sysop's change of the
// caller's level (Shift+PgUp, 20 to 25) reaches the board, and no core is dumped.
TEST(ConsoleE2e, TheSysopsLevelChangeIsWrittenBackOnSigquit) {
    testpc::TempDir dir;
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig());
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master);
    ASSERT_GT(pid, 0);
    Terminal term(30, 100);
    ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
    ASSERT_EQ(write(master, "\x1b[5;2~", 6), 6);  // Shift+PgUp
    Pump(master, term, pid, true);
    kill(pid, SIGQUIT);
    PumpUntil(master, term, [] { return false; });
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGQUIT);
    std::string drop = e2e::Slurp(dir.path() + "/HRBDOOR.DA0");
    ASSERT_EQ(drop.size(), SessionInfo::kSize);
    SessionInfo back;
    std::copy(drop.begin(), drop.end(), back.bytes().begin());
    EXPECT_EQ(back.SecurityLevel(), 25);
}

TEST(ConsoleE2e, BatchFileGetsTheTerminalAndTheScreenComesBack) {
    testpc::TempDir dir;
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    testpc::WriteBoardFiles(dir.path(), s, c);
    const std::string script = "stty -a > stty.txt\nprintf 'CHILD WROTE THIS\\n'\n";
    testpc::WriteFile(dir.path() + "/normal.bat", script.data(), script.size());
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master);
    Terminal term(30, 100);
    ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
    ASSERT_EQ(write(master, "\r", 1), 1);
    PumpUntil(master, term, [] { return false; });  // to the end of the output
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string modes = e2e::Slurp(dir.path() + "/stty.txt");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo"), std::string::npos) << modes;
    EXPECT_EQ(term.Text(2, 17, 31), U"SPEEDGATE V3.00");
    for (int row = 1; row <= 30; ++row)
        EXPECT_EQ(term.Text(row, 1, 16).find(U"CHILD"), std::u32string::npos) << row;
}

// A batch file has the sysop's terminal while it runs, as a shell's job has: it reads a line
// from it, the terminal's Ctrl-Z stops it only for a moment (no shell above the door could
// continue it), and the terminal's Ctrl-C is the batch file's, which takes it for its own;
// then the door has the terminal back and ends normally.
TEST(ConsoleE2e, TheBatchFileHasTheTerminalsKeysWhileItRuns) {
    testpc::TempDir dir;
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig());
    const std::string script =
        ": > started\nread answer\necho \"$answer\" > answer.txt\n"
        "trap 'echo caught > caught.txt; exit 7' INT\n"
        // Counting in the shell alone: no program of its own that Ctrl-Z could catch
        // between its start and its run.
        "i=0; while :; do i=$((i+1)); [ $((i % 500)) = 0 ] && echo $i > ticks.txt; done\n";
    testpc::WriteFile(dir.path() + "/normal.bat", script.data(), script.size());
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master);
    ASSERT_GT(pid, 0);
    Terminal term(30, 100);
    ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
    ASSERT_EQ(write(master, "\r", 1), 1);
    ASSERT_TRUE(
        PumpUntil(master, term, [&] { return std::filesystem::exists(dir.path() + "/started"); }));
    ASSERT_EQ(write(master, "yes\n", 4), 4);
    ASSERT_TRUE(
        PumpUntil(master, term, [&] { return e2e::Slurp(dir.path() + "/answer.txt") == "yes\n"; }));
    auto ticks = [&] { return std::atoi(e2e::Slurp(dir.path() + "/ticks.txt").c_str()); };
    ASSERT_TRUE(PumpUntil(master, term, [&] { return ticks() > 0; }));
    ASSERT_EQ(write(master, "\x1a", 1), 1);  // Ctrl-Z
    const int at_stop = ticks();
    EXPECT_TRUE(PumpUntil(master, term, [&] { return ticks() >= at_stop + 3 * 500; }))
        << "the batch file stays stopped";
    ASSERT_EQ(write(master, "\x03", 1), 1);  // Ctrl-C
    PumpUntil(master, term, [] { return false; });
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(e2e::Slurp(dir.path() + "/caught.txt"), "caught\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the door took the batch file's Ctrl-C";
    EXPECT_EQ(term.Text(2, 17, 31), U"SPEEDGATE V3.00");
}

// The sysop's shell (Alt-J) on a board that logs the door's standard error: the door's last
// text is on the terminal before the shell has it, and the shell has the terminal on all three
// standard descriptors: interactive, its prompt and its messages on the sysop's screen, none
// of it in the board's log.
TEST(ConsoleE2e, SysopsShellHasTheTerminalWhenTheBoardLogsStandardError) {
    testpc::TempDir dir;
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig());
    const std::string log = dir.path() + "/board.log";
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master, {"SHELL=/bin/sh"}, log);
    ASSERT_GT(pid, 0);
    Terminal term(30, 100);
    ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
    ASSERT_EQ(write(master, "\x1bj", 2), 2);  // Alt-J
    EXPECT_TRUE(PumpUntil(master, term, [&] {
        return term.Shows(U"Type \"EXIT\" to return to ZEPHOR Version 2.67");
    })) << "no prompt on the terminal";
    EXPECT_TRUE(term.Shows(U"SysOp has left the building..."));
    const char typed[] = "echo \"[$-]\"; ls /no-such-dir-here\r";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
    EXPECT_TRUE(PumpUntil(master, term, [&] {
        return term.Shows(U"/no-such-dir-here: No such file") ||
               term.Shows(U"/no-such-dir-here': No such file");
    }));
    // The shell's flags as echo printed them: "[smi]" and the like, the i for interactive.
    bool interactive = false;
    for (int row = 1; row <= 30; ++row) {
        std::u32string text = term.Text(row, 1, 100);
        size_t open = text.find(U'['), close = text.find(U']', open + 1);
        if (open != std::u32string::npos && close != std::u32string::npos &&
            text.substr(open, close - open).find(U'$') == std::u32string::npos)
            interactive =
                interactive || text.substr(open, close - open).find(U'i') != std::u32string::npos;
    }
    EXPECT_TRUE(interactive) << "the shell's $- has no i";
    ASSERT_EQ(write(master, "exit\r", 5), 5);
    EXPECT_TRUE(PumpUntil(master, term, [&] { return term.Shows(U"Thnx for waiting."); }));
    kill(pid, SIGTERM);
    PumpUntil(master, term, [] { return false; });
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    const std::string logged = e2e::Slurp(log);
    EXPECT_EQ(logged.find("no-such-dir"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("EXIT"), std::string::npos) << logged;
}

// Every ending but a plain selection, and every failure, leaves a line on the board's log while
// the sysop's terminal shows the door, naming host files as the host writes them.
TEST(ConsoleE2e, EndingsAndFailuresReachTheBoardsLogFromATerminal) {
    testpc::TempDir dir;
    const std::string log = dir.path() + "/board.log";
    SessionInfo remote = testpc::SampleSession();
    remote.SetLocalFlag(false);
    SessionInfo no_time = testpc::SampleSession();
    no_time.SetTimeLeft(0);
    // A caller's line whose far end has gone: no carrier when the port opens.
    auto gone_line = [] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(126);
        close(sv[0]);
        if (sv[1] != 3 && (dup2(sv[1], 3) < 0 || close(sv[1]) != 0)) _exit(126);
    };
    const struct {
        const char* what;
        SessionInfo drop;
        std::vector<std::string> args, env;
        const char* keys;  // after the menu; none: the door ends before it, or on SIGTERM
        bool menu;
        int level;
        std::string logged;
        std::function<void()> in_child;
    } cases[] = {
        {"node in use",
         testpc::SampleSession(),
         {"-N1"},
         {},
         nullptr,
         false,
         98,
         "Node 1 is in use by another door (" + dir.path() + "/HRBDOOR.LK1 is held)"},
        {"not locked",
         testpc::SampleSession(),
         {"-N2"},
         {},
         nullptr,
         true,
         143,
         "Node 2 is not locked: " + dir.path() + "/HRBDOOR.LK2 cannot be created."},
        {"command line",
         testpc::SampleSession(),
         {"X"},
         {},
         nullptr,
         false,
         1,
         "ERROR #1 Unknown or incorrect argument on command line. (level 1)"},
        {"call log",
         testpc::SampleSession(),
         {},
         {"SPEEDGATE_LOG=" + dir.path() + "/no/x.log"},
         nullptr,
         true,
         143,
         "The call log " + dir.path() + "/no/x.log cannot be written."},
        {"signal",
         testpc::SampleSession(),
         {},
         {},
         nullptr,
         true,
         143,
         "ended by SIGTERM (level 143)"},
        {"time limit",
         no_time,
         {},
         {},
         nullptr,
         false,
         0,
         "the call's time limit has expired (0 minutes left): hung up (level 0)"},
        {"Alt-H",
         testpc::SampleSession(),
         {},
         {},
         "\x1bh",
         true,
         0,
         "the sysop hung up (Alt-H, level 0)"},
        {"Alt-Q",
         testpc::SampleSession(),
         {},
         {},
         "\x1bq",
         true,
         1,
         "the sysop threw the caller out (Alt-Q, level 1)"},
        {"no carrier",
         remote,
         {},
         {"PC_COM1=fd:3"},
         nullptr,
         false,
         99,
         "COM1: no carrier when the port opened (level 99)",
         gone_line},
    };
    // Node 1 is held by a door of its own; node 2's lock cannot be made.
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig(), 1);
    pid_t holder = e2e::StartDoor(dir.path(), {"-N1"}, {});
    ASSERT_TRUE(e2e::WaitUntilIdle(holder));
    std::filesystem::create_directory(dir.path() + "/HRBDOOR.LK2");
    for (const auto& c : cases) {
        for (int node : {0, 2})
            testpc::WriteBoardFiles(dir.path(), c.drop, testpc::SampleConfig(), node);
        int master = -1;
        pid_t pid = StartOnPty(dir.path(), master, c.env, log, c.args, c.in_child);
        ASSERT_GT(pid, 0);
        Terminal term(30, 100);
        if (c.menu) {
            ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }))
                << c.what;
            if (c.keys)
                ASSERT_EQ(write(master, c.keys, strlen(c.keys)), ssize_t(strlen(c.keys)));
            else
                kill(pid, SIGTERM);
        }
        PumpUntil(master, term, [] { return false; });  // to the end of the output
        int status = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (kill(pid, 0) == 0) {
            ADD_FAILURE() << c.what << ": the door did not end";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(master);
        EXPECT_EQ(WEXITSTATUS(status), c.level) << c.what;
        const std::string logged = e2e::Slurp(log);
        size_t at = logged.find(c.logged);
        if (at == std::string::npos) {
            ADD_FAILURE() << c.what << ": not on the log:\n" << logged;
            continue;
        }
        EXPECT_EQ(logged.rfind("speedgate: ", at), at - 11) << c.what << ":\n" << logged;
        EXPECT_EQ(logged.find(c.logged, at + 1), std::string::npos) << c.what << ": said once";
        EXPECT_EQ(logged.find('\\'), std::string::npos) << c.what << ":\n" << logged;
    }
    kill(holder, SIGTERM);
    EXPECT_EQ(e2e::Finish(holder, dir.path()).level, 143);
}

// A door on a telnet port with the sysop's terminal: the terminal says where it waits (and so
// does the log), the caller who connects gets the menu, and the sysop's screen is the door's
// again, the note gone; through the UART and through the FOSSIL alike.
TEST(ConsoleE2e, ListeningDoorTellsTheSysopThenTakesItsCaller) {
    for (uint8_t port_type : {0, 3}) {
        testpc::TempDir dir;
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetPortType(port_type);
        testpc::WriteBoardFiles(dir.path(), s, testpc::SampleConfig());
        const std::string log = dir.path() + "/board.log";
        std::vector<std::string> env = {"PC_COM1=telnet:127.0.0.1:0"};
        if (port_type == 3) env.push_back("PC_FOSSIL=1");
        int master = -1;
        pid_t pid = StartOnPty(dir.path(), master, env, log);
        Terminal term(30, 100);
        const std::u32string said = U"waiting for a caller on 127.0.0.1:";
        ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Shows(said); })) << +port_type;
        std::string logged;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             logged.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            logged = e2e::Slurp(log);
        ASSERT_EQ(logged.rfind("waiting for a caller on 127.0.0.1:", 0), 0u) << logged;
        int port = std::atoi(logged.c_str() + std::strlen("waiting for a caller on 127.0.0.1:"));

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
        EXPECT_NE(seen.find("SPEEDGATE V3.00"), std::string::npos) << +port_type;
        EXPECT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
        EXPECT_FALSE(term.Shows(said)) << +port_type;
        close(caller);
        PumpUntil(master, term, [] { return false; });
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_EQ(WEXITSTATUS(status), 99) << +port_type;
    }
}

// A terminal smaller than the 80x25 screen: the sysop is told once, on the terminal and on the
// log, what the screen needs and what the terminal has, and the door goes on with what fits.
TEST(ConsoleE2e, ASmallTerminalIsToldOnceAndTheDoorGoesOn) {
    testpc::TempDir dir;
    testpc::WriteBoardFiles(dir.path(), testpc::SampleSession(), testpc::SampleConfig());
    const std::string log = dir.path() + "/board.log";
    const std::string note =
        "The screen needs 80x25; this terminal has 80x24: the rest is not shown.";
    int master = -1;
    pid_t pid = StartOnPty(dir.path(), master, {}, log, {}, {}, winsize{24, 80, 0, 0});
    Terminal term(24, 80);
    EXPECT_TRUE(PumpUntil(master, term, [&] {
        return term.Text(24, 1, 80).find(U"The screen needs 80x25; this terminal has 80x24") == 0;
    })) << "no note on the terminal's last row";
    ASSERT_TRUE(PumpUntil(master, term, [&] { return term.Text(6, 28, 28) == U">"; }));
    ASSERT_EQ(write(master, "\x1b[B", 3), 3);  // the door goes on: the marker moves
    EXPECT_TRUE(PumpUntil(master, term, [&] { return term.Text(7, 28, 28) == U">"; }));
    kill(pid, SIGTERM);
    PumpUntil(master, term, [] { return false; });
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    const std::string logged = e2e::Slurp(log);
    size_t at = logged.find(note + "\n");
    EXPECT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(note, at + 1), std::string::npos) << "told once: " << logged;
}
