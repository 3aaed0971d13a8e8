// The real program on real lines, where the line itself is the point: a caller gone before
// the door starts, a hang-up on a socket the board still holds, a serial device's settings,
// the standard streams as the door's own terminal, a board's IRQ, bursts of keys. Every wait
// has a deadline and no run outlives kRunLimit: a door that does not end is killed, and the
// test says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "door/records.h"
#include "e2e/caller_terminal.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The longest a run may take, whatever the door does.
constexpr std::chrono::milliseconds kRunLimit = 12s;

const std::string kDown = "\x1b[B";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// What the door is started on besides the board's directory.
struct Wiring {
    std::vector<std::string> env;  // PC_COM1, PC_CONSOLE
    int door_end = -1;             // becomes descriptor 3, for PC_COM1=fd:3
    // Becomes the controlling terminal and the standard streams; without one the door has no
    // controlling terminal and its standard input and output are /dev/null.
    int terminal = -1;
};

class LineE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        until_ = SteadyClock::now() + kRunLimit;
        session_ = testpc::SampleSession();
        session_.SetLocalFlag(false);
        session_.SetComPort(1);
        session_.SetBaudRate(38400);
        config_ = testpc::SampleConfig();
    }
    void TearDown() override {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_) close(fd);
    }

    // Descriptors of the test's own: never inherited by the door, closed at the end.
    int Keep(int fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fds_.push_back(fd);
        return fd;
    }
    void Close(int fd) {
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
        if (fd == caller_) caller_ = -1;
    }
    // A socket pair whose first end is the caller's; returns the door's end.
    int CallerSocket() {
        int sv[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        caller_ = Keep(sv[0]);
        return Keep(sv[1]);
    }
    void OpenPty(int& master, int& slave) {
        winsize ws{25, 80, 0, 0};
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        Keep(master);
        Keep(slave);
    }

    void Start(const Wiring& w) {
        testpc::WriteBoardFiles(dir_.path(), session_, config_);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HARBORNET=" + dir_.path(),
                                        "PC_SCREEN_DUMP=" + dir_.path() + "/screen.txt",
                                        "TERM=xterm"};
        env.insert(env.end(), w.env.begin(), w.env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
        const std::string err_path = dir_.path() + "/stderr.txt";
        pid_ = fork();
        if (pid_ == 0) {
            if (w.terminal >= 0) {
                if (login_tty(w.terminal) != 0) _exit(127);
            } else {
                setsid();
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                if (null > 2) close(null);
            }
            if (w.door_end == 3)
                fcntl(3, F_SETFD, 0);
            else if (w.door_end >= 0)
                dup2(w.door_end, 3);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(err, 2);
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            execve(SPEEDGATE_BIN, argv, envp.data());
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    void Reap() {
        if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    }
    // Reads what the door writes to the caller and to the sysop's terminal until cond holds,
    // the door has ended and left nothing more to read, or the time is up.
    template <typename Cond>
    bool Await(Cond cond, std::chrono::milliseconds within = kRunLimit) {
        auto until = std::min(until_, SteadyClock::now() + within);
        char buf[4096];
        for (;;) {
            if (cond()) return true;
            if (SteadyClock::now() > until) return false;
            pollfd p[2] = {{caller_open_ ? caller_ : -1, POLLIN, 0},
                           {sysop_open_ ? sysop_ : -1, POLLIN, 0}};
            if (poll(p, 2, 10) > 0) {
                if (p[0].revents) {
                    ssize_t n = read(caller_, buf, sizeof buf);
                    if (n > 0) {
                        caller_bytes_.append(buf, size_t(n));
                        caller_term_.Feed(buf, size_t(n));
                    } else {
                        caller_eof_ = n == 0;
                        caller_open_ = false;  // a pseudo-terminal with no slave left: EIO
                    }
                }
                if (p[1].revents) {
                    ssize_t n = read(sysop_, buf, sizeof buf);
                    if (n <= 0) {
                        sysop_open_ = false;
                    } else {
                        // One read can hold a screen and what moves it on (the console leaves
                        // the last line when the batch file runs, scrolling the screen by one),
                        // so the condition is asked before each control sequence too.
                        size_t from = 0;
                        bool held = false;
                        for (size_t i = 1; i <= size_t(n); ++i) {
                            if (i < size_t(n) && buf[i] != '\x1b') continue;
                            sysop_term_.Feed(buf + from, i - from);
                            from = i;
                            held = held || (i < size_t(n) && cond());
                        }
                        if (held) return true;
                    }
                }
                continue;
            }
            if (ended_) return cond();
            Reap();
        }
    }
    bool Type(int fd, const std::string& bytes) {
        return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // The caller at the menu moves the marker from nORMAL down to fAST, takes it, and the door
    // ends with level 0 having said so.
    e2e::DoorRun ChooseFast(int fd) {
        EXPECT_TRUE(Await([&] { return caller_term_.MarkerOn(6); }))
            << e2e::Slurp(dir_.path() + "/stderr.txt");
        EXPECT_TRUE(Type(fd, kDown));
        EXPECT_TRUE(Await([&] { return caller_term_.MarkerOn(7); }));
        EXPECT_TRUE(Type(fd, "\r"));
        e2e::DoorRun run = End();
        EXPECT_EQ(run.level, 0) << run.errout;
        EXPECT_EQ(Chosen(caller_term_), " fAST lOGON sELECTED...");
        return run;
    }
    // The door's end within the time given; a door that does not end is killed, and the run
    // says so with level -1.
    e2e::DoorRun End(std::chrono::milliseconds within = kRunLimit) {
        e2e::DoorRun run;
        bool ended = Await(
            [&] {
                Reap();
                return ended_;
            },
            within);
        if (ended) {
            // What it wrote last: with the door gone the wait ends once nothing is left.
            Await([] { return false; });
            run.level = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            ended_ = true;
            ADD_FAILURE() << "the door did not end within " << within.count() << " ms: killed";
        }
        run.errout = e2e::Slurp(dir_.path() + "/stderr.txt");
        run.screen = e2e::Slurp(dir_.path() + "/screen.txt");
        return run;
    }
    // The logon's selection line as the caller's terminal shows it, from after the block.
    static std::string Chosen(const e2e::CallerTerminal& term) {
        std::string row = term.Row(10);
        return row.size() > 30 ? row.substr(30) : row;
    }

    testpc::TempDir dir_;
    SessionInfo session_;
    BoardConfig config_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    SteadyClock::time_point until_;
    std::vector<int> fds_;

    int caller_ = -1;  // the caller's end of the line
    bool caller_open_ = true;
    bool caller_eof_ = false;  // a read of the caller's end returned 0
    std::string caller_bytes_;
    e2e::CallerTerminal caller_term_;
    int sysop_ = -1;  // the sysop's terminal, the test's side
    bool sysop_open_ = true;
    e2e::CallerTerminal sysop_term_{true};
};

// No carrier from the first look: the door ends in its start-up, as with a port that fails
// to open, before it shows anything.
TEST_F(LineE2e, ALineClosedBeforeTheStartEndsTheStartWithNinetyNine) {
    int door_end = CallerSocket();
    Close(caller_);
    Start({{"PC_CONSOLE=none", "PC_COM1=fd:3"}, door_end});
    Close(door_end);
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 99) << run.errout;
    for (const std::string* out : {&run.errout, &run.screen}) {
        size_t said = out->find("No carrier...");
        ASSERT_NE(said, std::string::npos) << *out;
        EXPECT_NE(out->find("Error code: 99", said), std::string::npos) << *out;
        EXPECT_EQ(out->find("Exiting with error level"), std::string::npos) << *out;
    }
    EXPECT_EQ(run.screen.find("Use the arrows"), std::string::npos) << run.screen;
    std::string last = run.errout.substr(0, run.errout.find_last_not_of("\r\n") + 1);
    EXPECT_TRUE(last.ends_with("Error code: 99")) << run.errout;
}

// The board handed its socket to the door and keeps its own copy, so only the door's hang-up
// can end the call for the caller.
TEST_F(LineE2e, HangingUpClosesALineThatAnotherProcessHolds) {
    session_.SetTimeLeft(0);
    int door_end = CallerSocket();
    Start({{"PC_CONSOLE=none", "PC_COM1=fd:3"}, door_end});
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_NE(run.screen.find("Your time limit has expired, please call back tomorrow."),
              std::string::npos)
        << run.screen;
    Await([&] { return !caller_open_; });
    EXPECT_TRUE(caller_eof_) << "the caller's end did not read end of file; it got: "
                             << caller_bytes_.size() << " bytes";
}

// A serial device set up by the sysop (here a pseudo-terminal) is the caller's line as it is.
TEST_F(LineE2e, ASerialDeviceKeepsItsSettings) {
    int master = -1, slave = -1;
    OpenPty(master, slave);
    caller_ = master;
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    char name[64];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    // A pseudo-terminal keeps a speed but no character format of its own (the kernel holds it
    // at 8 bits, no parity), so the speed is what shows whether the device was left alone.
    auto expect_2400 = [&](const char* when) {
        termios now{};
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(cfgetispeed(&now), speed_t(B2400)) << when;
        EXPECT_EQ(cfgetospeed(&now), speed_t(B2400)) << when;
    };
    Start({{"PC_CONSOLE=none", std::string("PC_COM1=tty:") + name}});
    ASSERT_TRUE(Await([&] { return caller_term_.MarkerOn(6); })) << caller_bytes_.size();
    expect_2400("at the menu");

    ASSERT_TRUE(Type(master, "\r"));
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_EQ(Chosen(caller_term_), " nORMAL lOGON sELECTED...");
    expect_2400("after the door");
}

// A board that gives the door a pseudo-terminal as its controlling terminal and its standard
// streams: that terminal is the caller's, and the sysop's console, chosen by default, must not
// draw on it.
TEST_F(LineE2e, StandardStreamsOnTheControllingTerminalLeaveTheConsoleHeadless) {
    int master = -1, slave = -1;
    OpenPty(master, slave);
    caller_ = master;
    Start({{"PC_COM1=stdio"}, -1, slave});
    ChooseFast(master);
    // The door sends the code page's block as its one byte; the console would draw it as UTF-8,
    // and it hides the cursor when it starts.
    EXPECT_NE(caller_bytes_.find("\xFE fAST lOGON sELECTED..."), std::string::npos);
    EXPECT_EQ(caller_bytes_.find("\xE2\x96\xA0"), std::string::npos);
    EXPECT_EQ(caller_bytes_.find("\x1b[?25l"), std::string::npos);
}

// The board says COM1 is on IRQ 3; the PC wires COM1 (3F8h) to IRQ 4 unless told otherwise.
// No UART answers on the board's IRQ, and the door refuses it rather than wait for it.
TEST_F(LineE2e, ABoardsIrqThatThePcDoesNotWireFailsTheOpen) {
    config_.SetPortIrq(3);
    config_.SetPortBase(0x3F8);
    int door_end = CallerSocket();
    Start({{"PC_CONSOLE=none", "PC_COM1=fd:3"}, door_end});
    Close(door_end);
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 202) << run.errout;
    size_t said = run.errout.find("Failed to open port...");
    EXPECT_NE(said, std::string::npos) << run.errout;
    EXPECT_NE(run.errout.find("Error code: 202", said), std::string::npos) << run.errout;
}

TEST_F(LineE2e, ABoardsIrqThatThePcWiresServesTheCaller) {
    config_.SetPortIrq(3);
    config_.SetPortBase(0x3F8);
    int door_end = CallerSocket();
    Start({{"PC_CONSOLE=none", "PC_COM1=fd:3,irq=3"}, door_end});
    Close(door_end);
    ChooseFast(caller_);
}

// Far more keys than the UART's FIFO holds, in one write: the driver's ring takes them all, and
// each moves the marker once. 500 Downs go round the five rows a hundred times and end where
// they began, so the count of answers, not the row alone, shows that none was lost.
TEST_F(LineE2e, ABurstOfCallerKeysAllReachTheMenu) {
    int door_end = CallerSocket();
    Start({{"PC_CONSOLE=none", "PC_COM1=fd:3"}, door_end});
    int door_copy = door_end;  // kept only to see how much the door has not read
    ASSERT_TRUE(Await([&] { return caller_term_.MarkerOn(6); }));
    constexpr int kKeys = 500;
    ASSERT_TRUE(Type(caller_, Repeat(kDown, kKeys)));
    // The door answers each key by drawing the marker on its new row.
    const size_t before = caller_bytes_.size();
    auto answered = [&] {
        return std::count(caller_bytes_.begin() + long(before), caller_bytes_.end(), '>');
    };
    auto unread = [&] {
        int n = -1;
        ioctl(door_copy, FIONREAD, &n);
        return n;
    };
    constexpr int kRow = (6 - 4 + kKeys) % 5 + 4;
    static_assert(kRow == 6);
    ASSERT_TRUE(Await([&] { return answered() >= kKeys && caller_term_.MarkerOn(kRow); }))
        << "the door answered " << answered() << " of " << kKeys << " keys; " << unread()
        << " bytes wait unread on its end of the line; the marker is on row "
        << caller_term_.MarkerRow();
    EXPECT_EQ(answered(), kKeys);
    ASSERT_TRUE(Type(caller_, "\r"));
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_EQ(Chosen(caller_term_), " nORMAL lOGON sELECTED...");
}

// The sysop's keys, typed ahead in one write to the local terminal: each is a key, in order.
struct SysopBurst {
    const char* name;
    std::string burst;
    int row;           // where the marker ends after the burst; 0 when the burst chooses
    std::string then;  // typed once the marker is there
    const char* chosen;
};

void PrintTo(const SysopBurst& c, std::ostream* os) {
    *os << c.name;
}

class SysopBurstE2e : public LineE2e, public ::testing::WithParamInterface<SysopBurst> {};

TEST_P(SysopBurstE2e, EveryKeyOfTheBurstCounts) {
    const SysopBurst& c = GetParam();
    session_.SetLocalFlag(true);
    int slave = -1;
    OpenPty(sysop_, slave);
    Start({{"PC_CONSOLE=tty"}, -1, slave});
    ASSERT_TRUE(Await([&] { return sysop_term_.MarkerOn(6); }));
    ASSERT_TRUE(Type(sysop_, c.burst));
    if (c.row != 0) {
        ASSERT_TRUE(Await([&] { return sysop_term_.MarkerOn(c.row); }))
            << "the marker is on row " << sysop_term_.MarkerRow() << ", not " << c.row;
        ASSERT_TRUE(Type(sysop_, c.then));
    }
    EXPECT_TRUE(Await([&] { return Chosen(sysop_term_) == c.chosen; })) << Chosen(sysop_term_);
    e2e::DoorRun run = End();
    EXPECT_EQ(run.level, 0) << run.errout;
}

INSTANTIATE_TEST_SUITE_P(
    LineE2e, SysopBurstE2e,
    ::testing::Values(
        // 6 -> 7, 8, 4, 5
        SysopBurst{"FourArrows", Repeat(kDown, 4), 5, "\r", " sLOW lOGON sELECTED..."},
        SysopBurst{"ArrowAndEnter", kDown + "\r", 0, "", " fAST lOGON sELECTED..."}),
    [](const ::testing::TestParamInfo<SysopBurst>& info) { return std::string(info.param.name); });

}  // namespace

// A serial device is the door's alone, as Linux serial programs take one: its UUCP lock file
// in the lock directory with the door's pid (a stale one, whose process is gone, taken over),
// an exclusive lock on the device and TIOCEXCL. A device another program holds is the port
// error, with a log line naming the holder's pid. A pseudo-terminal stands for the device.
TEST(SerialDeviceE2e, TakenAsTheDoorsAloneWithItsUucpLock) {
    std::string lock_dir;
    for (const char* d : {"/var/lock", "/run/lock"}) {
        struct stat st {};
        if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) && access(d, W_OK) == 0) {
            lock_dir = d;
            break;
        }
    }
    if (lock_dir.empty()) GTEST_SKIP() << "no lock directory (/var/lock, /run/lock) to write in";
    int master = -1, slave = -1;
    winsize ws{25, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[64];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    const std::string device = name;
    std::string base = device.substr(5);  // after /dev/
    std::replace(base.begin(), base.end(), '/', '_');
    const std::string lock = lock_dir + "/LCK.." + base;
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove{lock};
    auto write_lock = [&](pid_t pid) {
        char text[16];
        int n = std::snprintf(text, sizeof text, "%10d\n", int(pid));
        testpc::WriteFile(lock, text, size_t(n));
    };
    auto lock_owner = [&] { return pid_t(std::atoi(e2e::Slurp(lock).c_str())); };
    testpc::TempDir a, b;
    SessionInfo remote = testpc::SampleSession();
    remote.SetLocalFlag(false);
    for (const auto* dir : {&a, &b})
        testpc::WriteBoardFiles(dir->path(), remote, testpc::SampleConfig());
    const std::string com1 = "PC_COM1=tty:" + device;
    // A door that should be refused; one that takes the device after all is ended, level -1.
    auto refused = [&](const testpc::TempDir& dir) {
        pid_t pid = e2e::StartDoor(dir.path(), {}, {com1});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        e2e::DoorRun run;
        run.level = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.errout = e2e::Slurp(dir.path() + "/stderr.txt");
        return run;
    };

    // A live program's lock: the port error, and the holder named.
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    write_lock(other);
    e2e::DoorRun busy = refused(a);
    EXPECT_EQ(busy.level, 202);
    EXPECT_NE(busy.errout.find("'" + device + "' is in use by process " + std::to_string(other) +
                               " (its lock " + lock + ")"),
              std::string::npos)
        << busy.errout;
    EXPECT_EQ(lock_owner(), other) << "another's lock is left alone";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // Its process gone, the lock is stale: the door takes it over, and a second door on the
    // device is refused with the first one's pid. The lock goes with the door.
    pid_t first = e2e::StartDoor(a.path(), {}, {com1});
    ASSERT_TRUE(e2e::WaitUntilIdle(first));
    EXPECT_EQ(lock_owner(), first);
    e2e::DoorRun second = refused(b);
    EXPECT_EQ(second.level, 202);
    EXPECT_NE(second.errout.find("is in use by process " + std::to_string(first)),
              std::string::npos)
        << second.errout;
    kill(first, SIGTERM);
    EXPECT_EQ(e2e::Finish(first, a.path()).level, 143);
    EXPECT_FALSE(std::filesystem::exists(lock));

    // A terminal program that locks the device itself, without a lock file (as picocom does),
    // while others have it open too (this test): the log names the lock's holder.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t locker = fork();
    if (locker == 0) {
        int held = open(name, O_RDWR | O_NOCTTY);
        if (held < 0 || flock(held, LOCK_EX) != 0) _exit(1);
        [[maybe_unused]] ssize_t n = write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    e2e::DoorRun locked = refused(a);
    EXPECT_EQ(locked.level, 202);
    EXPECT_NE(locked.errout.find("is in use by process " + std::to_string(locker) +
                                 " (it holds a lock on the device)"),
              std::string::npos)
        << locked.errout;
    EXPECT_FALSE(std::filesystem::exists(lock)) << "the door's lock file went with its failure";
    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    close(slave);
    close(master);
}
