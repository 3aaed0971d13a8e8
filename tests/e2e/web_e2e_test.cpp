// The real program with a caller in a web browser: COM1 on the web endpoint, headless
// Chromium loading its page through tests/web/page_driver.mjs (puppeteer-core), the terminal
// read from xterm.js's own buffer.
//
// The browser, Node.js and the driver's packages are what scripts/test installs; where they
// are missing these tests are skipped, unless SPEEDGATE_BROWSER_TESTS=required (scripts/test
// sets it), when that fails them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "door/records.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"
#include "transfer/rz_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDriverDir = std::string(SPEEDGATE_SOURCE_DIR) + "/tests/web";

// What the browser tests need, or why they cannot run here.
std::string MissingForBrowser() {
    if (system("command -v node >/dev/null 2>&1") != 0) return "Node.js (node)";
    if (system("command -v chromium >/dev/null 2>&1 || command -v chromium-browser "
               ">/dev/null 2>&1") != 0)
        return "Chromium";
    if (!std::filesystem::exists(kDriverDir + "/node_modules/puppeteer-core"))
        return "puppeteer-core (npm ci in tests/web)";
    return {};
}

// The rows of a JSON array of strings, as the driver answers "rows".
std::vector<std::string> ParseRows(const std::string& json) {
    std::vector<std::string> rows;
    size_t i = json.find('[');
    while (i != std::string::npos && i < json.size()) {
        i = json.find('"', i);
        if (i == std::string::npos) break;
        std::string row;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] != '\\') {
                row += json[i];
                continue;
            }
            char e = json[++i];
            if (e == 'u') {
                unsigned cp = unsigned(std::stoul(json.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (cp < 0x80) {
                    row += char(cp);
                } else if (cp < 0x800) {
                    row += char(0xC0 | cp >> 6);
                    row += char(0x80 | (cp & 0x3F));
                } else {
                    row += char(0xE0 | cp >> 12);
                    row += char(0x80 | (cp >> 6 & 0x3F));
                    row += char(0x80 | (cp & 0x3F));
                }
            } else {
                row += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
        }
        rows.push_back(row);
        ++i;
    }
    return rows;
}

class WebE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string missing = MissingForBrowser(); !missing.empty()) {
            const char* required = std::getenv("SPEEDGATE_BROWSER_TESTS");
            if (required && std::string(required) == "required")
                FAIL() << "the browser tests need " << missing;
            GTEST_SKIP() << "no " << missing << " here";
        }
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(1);
        s.SetBaudRate(38400);
        for (size_t i = 0x569; i < SessionInfo::kSize; ++i) s.bytes()[i] = uint8_t(i * 31);
        drop_ = s;
        testpc::WriteBoardFiles(dir_.path(), s, testpc::SampleConfig());
        downloads_ = dir_.path() + "/downloads";
        ASSERT_EQ(mkdir(downloads_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (driver_ > 0) {
            Tell("quit");
            close(to_driver_);
            int status;
            auto until = Clock::now() + std::chrono::seconds(10);
            while (waitpid(driver_, &status, WNOHANG) == 0 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(driver_, &status, WNOHANG) == 0) {
                kill(driver_, SIGKILL);
                waitpid(driver_, &status, 0);
            }
        }
        if (door_ > 0 && waitpid(door_, nullptr, WNOHANG) == 0) {
            kill(door_, SIGKILL);
            waitpid(door_, nullptr, 0);
        }
        for (int fd : {from_driver_, local_, local_slave_})
            if (fd >= 0) close(fd);
    }

    // The door on web:127.0.0.1:0, headless or with the sysop's console on a pseudo-terminal
    // of the test's own; returns the page's address, which the door says on its log.
    std::string StartDoor(bool local_terminal = false) {
        if (local_terminal) {
            winsize ws{25, 80, 0, 0};
            if (openpty(&local_, &local_slave_, nullptr, nullptr, &ws) != 0) return {};
        }
        door_ = fork();
        if (door_ == 0) {
            if (local_terminal) {
                close(local_);
                if (login_tty(local_slave_) != 0) _exit(127);
            } else {
                setsid();
                int in = open("/dev/null", O_RDONLY);
                dup2(in, 0);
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
                                            "PC_COM1=web:127.0.0.1:0"};
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
            execve(SPEEDGATE_BIN, argv, envp.data());
            _exit(127);
        }
        const std::string said = "waiting for a caller on ";
        std::string log;
        for (auto until = Clock::now() + std::chrono::seconds(30);
             log.find('\n') == std::string::npos && Clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            log = e2e::Slurp(dir_.path() + "/stderr.txt");
            if (local_ >= 0) ReadLocalTerminal(0);
        }
        if (log.rfind(said, 0) != 0) return {};
        return log.substr(said.size(), log.find('\n') - said.size());
    }

    void StartDriver() {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        driver_ = fork();
        if (driver_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (chdir(kDriverDir.c_str()) != 0) _exit(127);
            execlp("node", "node", "page_driver.mjs", downloads_.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_driver_ = in[1];
        from_driver_ = out[0];
    }

    void Tell(const std::string& command) {
        std::string line = command + "\n";
        if (write(to_driver_, line.data(), line.size()) != ssize_t(line.size()))
            ADD_FAILURE() << "the driver is gone";
    }
    // The driver's answer to a command, without its "ok "; a failed command fails the test.
    std::string Ask(const std::string& command) {
        Tell(command);
        auto until = Clock::now() + std::chrono::seconds(60);
        while (driver_out_.find('\n') == std::string::npos && Clock::now() < until) {
            pollfd p{from_driver_, POLLIN, 0};
            if (local_ >= 0) ReadLocalTerminal(0);
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[65536];
            ssize_t n = read(from_driver_, buf, sizeof buf);
            if (n <= 0) break;
            driver_out_.append(buf, size_t(n));
        }
        size_t nl = driver_out_.find('\n');
        if (nl == std::string::npos) {
            ADD_FAILURE() << "no answer to '" << command << "'";
            return {};
        }
        std::string answer = driver_out_.substr(0, nl);
        driver_out_.erase(0, nl + 1);
        if (answer.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << command << ": " << answer;
            return {};
        }
        return answer.substr(3);
    }
    std::vector<std::string> Rows(int page = 0) {
        return ParseRows(Ask("rows " + std::to_string(page)));
    }
    // Asks the driver again until cond holds, within the deadline.
    template <typename Cond>
    bool AwaitDriver(Cond cond) {
        auto until = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (cond()) return true;
            if (Clock::now() > until || HasFailure()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits until the rows of the page's terminal satisfy cond.
    template <typename Cond>
    bool AwaitRows(Cond cond, int page = 0) {
        return AwaitDriver([&] {
            rows_ = Rows(page);
            return rows_.size() == 25 && cond(rows_);
        });
    }
    // Waits until what the page's script has seen (state_) holds text. The page hears of the
    // line's close once the connection is down, which may be well after the door has ended and
    // the terminal shows the last bytes.
    bool AwaitState(const std::string& text, int page = 0) {
        return AwaitDriver([&] {
            state_ = Ask("state " + std::to_string(page));
            return state_.find(text) != std::string::npos;
        });
    }
    static int MarkerRow(const std::vector<std::string>& rows) {
        int found = 0;
        for (int r = 4; r <= 8; ++r) {
            const std::string& row = rows[size_t(r - 1)];
            if (row.size() < 28 || row[27] != '>') continue;
            if (found) return 0;
            found = r;
        }
        return found;
    }
    bool AwaitMarker(int row) {
        return AwaitRows([row](const auto& rows) { return MarkerRow(rows) == row; });
    }

    void ReadLocalTerminal(int timeout_ms) {
        pollfd p{local_, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            ssize_t n = read(local_, buf, sizeof buf);
            if (n <= 0) return;
            local_out_.append(buf, size_t(n));
            timeout_ms = 0;
        }
    }
    void SysopTypes(const std::string& keys) {
        ASSERT_EQ(write(local_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // The door's end, within the deadline (the sysop's terminal read meanwhile).
    e2e::DoorRun End() {
        int status = 0;
        bool ended = false;
        for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
            if (waitpid(door_, &status, WNOHANG) == door_) {
                ended = true;
                break;
            }
            if (local_ >= 0)
                ReadLocalTerminal(10);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(door_, SIGKILL);
            waitpid(door_, &status, 0);
            ADD_FAILURE() << "the door did not end";
        }
        door_ = -1;
        e2e::DoorRun run;
        run.level = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.errout = e2e::Slurp(dir_.path() + "/stderr.txt");
        run.screen = e2e::Slurp(dir_.path() + "/screen.txt");
        return run;
    }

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

    testpc::TempDir dir_;
    SessionInfo drop_;
    std::string downloads_;
    pid_t door_ = -1, driver_ = -1;
    int to_driver_ = -1, from_driver_ = -1;
    std::string driver_out_;
    std::vector<std::string> rows_;  // as the last look at the terminal found them
    std::string state_;              // as the last look at the page's script found it
    int local_ = -1, local_slave_ = -1;
    std::string local_out_;
};

TEST_F(WebE2e, TheCallerSeesTheMenuMovesTheMarkerAndChooses) {
    std::string url = StartDoor();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    StartDriver();
    Ask("open 0 " + url);
    ASSERT_TRUE(AwaitMarker(6));
    EXPECT_EQ(rows_[1], std::string(16, ' ') + "SPEEDGATE V3.00");
    const char* entries[] = {"bORiNG", "sLOW", "nORMAL", "fAST", "uLTRA fAST!"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rows_[size_t(3 + i)].substr(29), std::string("LOGON  : ") + entries[i]);
    EXPECT_EQ(rows_[9], std::string(20, ' ') + "Use the arrows to select the type of logon");
    // A picture of the page, for whoever reads the test's output.
    std::string shot = ::testing::TempDir() + "web-menu.png";
    Ask("screenshot 0 " + shot);
    std::printf("The page with the menu: %s\n", shot.c_str());
    for (const auto& [key, to] : {std::pair{"ArrowDown", 7}, {"ArrowUp", 6}, {"ArrowUp", 5}}) {
        Ask(std::string("key 0 ") + key);
        EXPECT_TRUE(AwaitMarker(to)) << "to row " << to;
    }
    Ask("key 0 Enter");
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
    ASSERT_TRUE(AwaitRows([](const auto& rows) {
        return rows[9].find("\u25A0 sLOW lOGON sELECTED...") != std::string::npos;
    })) << rows_[9];
    // The door's end closes the line, and the page says so.
    EXPECT_TRUE(AwaitState("This call has ended.")) << state_;
}

// One caller at a time: a second page is told why it gets no line, and the first caller's
// closing the tab is a carrier loss with the board's files written back.
TEST_F(WebE2e, ASecondPageIsRefusedAndClosingThePageIsACarrierLoss) {
    std::string url = StartDoor();
    ASSERT_FALSE(url.empty());
    StartDriver();
    Ask("open 0 " + url);
    ASSERT_TRUE(AwaitMarker(6));
    std::string second = Ask("open 1 " + url);
    EXPECT_NE(second.find("\"code\":1013"), std::string::npos) << second;
    EXPECT_NE(second.find("Another caller is on this line. Try again later."), std::string::npos)
        << second;
    EXPECT_TRUE(AwaitRows(
        [](const auto& rows) {
            for (const auto& r : rows)
                if (r.find("Another caller is on this line.") != std::string::npos) return true;
            return false;
        },
        1));
    // The first caller still has the line.
    Ask("key 0 ArrowDown");
    ASSERT_TRUE(AwaitMarker(7));
    SpoilDropFile();
    Ask("close 0");
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 99);
    EXPECT_NE(run.errout.find("No carrier..., Exiting with error level 99."), std::string::npos)
        << run.errout;
    ExpectDropFileWrittenBack();
}

// The sysop's Alt-Z sends two files by ZMODEM over the page's WebSocket, and the page saves
// them as the browser's downloads, each identical to its original; the caller is then back at
// the menu.
TEST_F(WebE2e, SysopSendsFilesThePageSaves) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"GIFT1.BIN", rzpeer::RandomBytes(70000, 7)}, {"GIFT2.BIN", rzpeer::RandomBytes(1025, 8)}};
    for (const auto& f : files)
        testpc::WriteFile(dir_.path() + "/" + f.first, f.second.data(), f.second.size());
    std::string url = StartDoor(true);
    ASSERT_FALSE(url.empty());
    StartDriver();
    Ask("open 0 " + url);
    ASSERT_TRUE(AwaitMarker(6));
    SysopTypes("\x1bz");  // Alt-Z
    for (auto until = Clock::now() + std::chrono::seconds(30);
         local_out_.find("Enter path") == std::string::npos && Clock::now() < until;)
        ReadLocalTerminal(10);
    ASSERT_NE(local_out_.find("Enter path"), std::string::npos);
    SysopTypes(dir_.path() + "/GIFT?.*\r");
    // The browser saves each file under the name the sender gave it, once it is whole.
    auto saved = [&](const std::string& name) { return e2e::Slurp(downloads_ + "/" + name); };
    auto all_saved = [&] {
        for (const auto& [name, bytes] : files) {
            std::string lower = name;
            for (char& c : lower) c = char(std::tolower(uint8_t(c)));
            if (saved(lower).size() != bytes.size() && saved(name).size() != bytes.size())
                return false;
        }
        return true;
    };
    for (auto until = Clock::now() + std::chrono::seconds(60);
         !all_saved() && Clock::now() < until;)
        ReadLocalTerminal(20);
    std::string state = Ask("state 0");
    for (const auto& [name, bytes] : files) {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(uint8_t(c)));
        std::string got = saved(lower).empty() ? saved(name) : saved(lower);
        EXPECT_EQ(got.size(), bytes.size()) << name << " " << state;
        EXPECT_TRUE(got == bytes) << name;
    }
    // Back at the menu: the caller's arrow moves the marker again, once the page has ended
    // its session (until then it keeps the keys off the line).
    EXPECT_TRUE(AwaitState("\"transferring\":false")) << state_;
    Ask("key 0 ArrowDown");
    EXPECT_TRUE(AwaitMarker(7));
    SysopTypes("\x1bh");  // Alt-H
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
    ExpectDropFileWrittenBack();
}

}  // namespace
