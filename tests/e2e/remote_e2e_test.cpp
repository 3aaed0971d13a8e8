// The real program with a caller on its line: COM1 wired to one end of a socket pair, a
// terminal emulator at the other as the caller's terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstring>
#include <string>

#include "door/records.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

// The caller's terminal. Bulletin-board terminals home the cursor on ESC [2J, which this
// emulator does not do by itself, so the caller side adds the move.
class CallerTerminal {
  public:
    CallerTerminal() : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, 0);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~CallerTerminal() { vterm_free(vt_); }
    void Feed(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            vterm_input_write(vt_, p + i, 1);
            tail_ = (tail_ + p[i]).substr(tail_.size() >= 3 ? 1 : 0);
            if (tail_ == "\x1b[2J") vterm_input_write(vt_, "\x1b[H", 3);
        }
    }
    std::string Row(int row) const {  // 1-based, as code page 437 bytes, blanks at the end cut
        std::string s;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{row - 1, c}, &cell);
            s += cell.chars[0] ? char(cell.chars[0]) : ' ';
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

  private:
    VTerm* vt_;
    VTermScreen* screen_;
    std::string tail_;
};

class RemoteE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(1);
        s.SetBaudRate(38400);
        drop_ = s;
        BoardConfig c = testpc::SampleConfig();
        testpc::WriteBoardFiles(dir_.path(), s, c);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    }
    void TearDown() override {
        if (sv_[0] >= 0) close(sv_[0]);
    }
    pid_t Start() {
        pid_t pid = fork();
        if (pid == 0) {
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
            setsid();
            std::string board = "HARBORNET=" + dir_.path();
            std::string dump = "PC_SCREEN_DUMP=" + dir_.path() + "/screen.txt";
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                            board.data(),
                            dump.data(),
                            const_cast<char*>("PC_CONSOLE=none"),
                            const_cast<char*>("PC_COM1=fd:3"),
                            nullptr};
            char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
            execve(SPEEDGATE_BIN, argv, envp);
            _exit(127);
        }
        close(sv_[1]);
        sv_[1] = -1;
        return pid;
    }
    // Reads the caller's side until cond holds or the door closes the line.
    template <typename Cond>
    bool PumpUntil(Cond cond) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{sv_[0], POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = read(sv_[0], buf, sizeof buf);
            if (n <= 0) return cond();
            term_.Feed(buf, size_t(n));
        }
        return true;
    }
    bool MarkerOn(int row) const {
        for (int r = 4; r <= 8; ++r)
            if ((term_.Row(r).size() >= 28 && term_.Row(r)[27] == '>') != (r == row)) return false;
        return true;
    }

    testpc::TempDir dir_;
    SessionInfo drop_;
    int sv_[2] = {-1, -1};
    CallerTerminal term_;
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
    close(sv_[0]);
    sv_[0] = -1;
    e2e::DoorRun run = e2e::Finish(pid, dir_.path());
    EXPECT_EQ(run.level, 99);
    EXPECT_NE(run.errout.find("No carrier..., Exiting with error level 99."), std::string::npos);
    std::string after = e2e::Slurp(dir_.path() + "/HRBDOOR.DA0");
    ASSERT_EQ(after.size(), SessionInfo::kSize);
    std::string before(reinterpret_cast<const char*>(drop_.bytes().data()), SessionInfo::kSize);
    for (size_t i : {0x525u, 0x526u}) after[i] = before[i] = 0;
    EXPECT_EQ(after, before);
}

}  // namespace
