// What the benchmarks that run the real program share: a sample board, starting the door
// headless on it (with a caller on its line or without), reading the kernel's view of the
// process, the caller's view of the logon menu, and the echo that anchors a round trip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "door/records.h"

namespace benchdoor {

using Clock = std::chrono::steady_clock;

// Counts what arrives at one end of a socket pair until that end is shut down.
class Counter {
  public:
    explicit Counter(int fd)
        : thread_([this, fd] {
              char buf[65536];
              for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) received_ += uint64_t(n);
          }) {}
    ~Counter() { thread_.join(); }
    uint64_t received() const { return received_; }

  private:
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The door idles nowhere but in poll() while it waits for a key.
inline bool Idle(pid_t pid) {
    std::string s = Slurp("/proc/" + std::to_string(pid) + "/syscall");
    long nr = s.empty() ? -1 : std::strtol(s.c_str(), nullptr, 10);
    return nr == 7 || nr == 271;
}

// The processor time of a live process so far, in seconds: the scheduler's count in
// nanoseconds where the kernel keeps one, else utime + stime, which it counts in clock ticks
// of 10 ms, too coarse for one idle door over a few seconds.
inline double CpuSeconds(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string sched = Slurp(proc + "/schedstat");
    if (!sched.empty()) return double(std::strtoull(sched.c_str(), nullptr, 10)) / 1e9;
    std::string stat = Slurp(proc + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A scratch board directory with a drop file and a configuration. The caller is local, or
// remote on COM1 with ANSI, through the UART or (port type 3) the FOSSIL.
inline std::string MakeBoard(const char* name, bool remote = false, uint8_t port_type = 0) {
    std::string tmpl = std::string("/tmp/speedgate-") + name + "-XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    SessionInfo s;
    s.SetUserName("BENCH CALLER");
    s.SetLocalFlag(!remote);
    if (remote) s.SetComPort(1);
    s.SetPortType(port_type);
    s.SetAnsiFlag(true);
    s.SetTimeLeft(60);
    BoardConfig c;
    std::ofstream(dir + "/HRBDOOR.DA0", std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes().data()), SessionInfo::kSize);
    std::ofstream(dir + "/HARBORS.CF0", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes().data()), BoardConfig::kSize);
    return dir;
}

// Starts a program headless in dir, as a board's node starts the door. With a caller's line
// (line >= 0) COM1 is wired to it as fd 3; nothing else of the benchmark is inherited. The
// door's standard error goes to dir/stderr.txt. extra_env, if given, is one more variable.
inline pid_t SpawnHeadless(const char* path, const std::string& dir, int line = -1,
                           const char* extra_env = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        if (line >= 0 && line != 3 && dup2(line, 3) != 3) _exit(127);
        closefrom(line >= 0 ? 4 : 3);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err >= 0 ? err : null, 2);
        setsid();
        std::string board = "HARBORNET=" + dir;
        char* envp[] = {board.data(), const_cast<char*>("PC_CONSOLE=none"),
                        const_cast<char*>(line >= 0 ? "PC_COM1=fd:3" : nullptr),
                        const_cast<char*>(line >= 0 ? extra_env : nullptr), nullptr};
        char* argv[] = {const_cast<char*>(path), nullptr};
        execve(path, argv, envp);
        _exit(127);
    }
    return pid;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value that p of the samples do not exceed (p in 0..1), nearest rank.
inline double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(p * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

inline double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The caller's view of the logon menu: the door's output followed byte by byte, counting the
// marker's redraws. The chooser answers an arrow key with the old marker erased (ESC[r;28H,
// a blank, CR LF) and the new one drawn (ESC[r;28H, a colour, ">", CR LF); its first drawing
// at the menu counts as one.
class MarkerWatch {
  public:
    void Feed(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) Step(p[i]);
    }
    int redraws() const { return redraws_; }
    int row() const { return row_; }  // where the last redraw put the marker; 0 before any

  private:
    static constexpr char kMarker[] = ">\r\n";
    void Step(char c) {
        switch (state_) {
            case kText:
                if (c == '\x1b') {
                    state_ = kEscape;
                } else if (at_row_ > 0 && c == kMarker[matched_]) {
                    if (++matched_ == 3) {
                        ++redraws_;
                        row_ = at_row_;
                        at_row_ = 0;
                    }
                } else {
                    at_row_ = 0;
                }
                break;
            case kEscape:
                state_ = c == '[' ? kCsi : kText;
                params_.clear();
                break;
            case kCsi:
                if ((c >= '0' && c <= '9') || c == ';') {
                    params_ += c;
                    break;
                }
                state_ = kText;
                if (c == 'H') {
                    int row = 0, column = 0;
                    at_row_ =
                        std::sscanf(params_.c_str(), "%d;%d", &row, &column) == 2 && column == 28
                            ? row
                            : 0;
                    matched_ = 0;
                } else if (c != 'm') {  // a colour between the place and the ">" is expected
                    at_row_ = 0;
                }
                break;
        }
    }

    enum { kText, kEscape, kCsi } state_ = kText;
    std::string params_;
    int at_row_ = 0;   // the marker column's row just moved to, while its text is awaited
    int matched_ = 0;  // of kMarker, after that move
    int redraws_ = 0;
    int row_ = 0;
};

// The caller's end of a door's line.
struct CallerLine {
    int fd = -1;
    MarkerWatch watch;
    Clock::time_point last_read{};  // when the last read returned

    // Takes what has arrived, waiting up to timeout_ms for something. False once the door
    // has closed the line.
    bool Pump(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        return Read();
    }
    bool Read() {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        last_read = Clock::now();
        watch.Feed(buf, size_t(n));
        return true;
    }
    // Reads until the watch has counted `count` redraws, or the deadline.
    bool AwaitRedraws(int count, Clock::time_point deadline) {
        while (watch.redraws() < count) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0 || !Pump(int(std::min<long>(left.count() + 1, 100)))) return false;
        }
        return true;
    }
};

// SIGTERM to every door, then reading their lines (so that what they still send does not
// hold them up) until each has ended; a door still there after the deadline is killed.
// Returns the wait statuses, -1 for a door that had to be killed.
inline std::vector<int> EndDoors(const std::vector<pid_t>& pids, std::vector<int> lines,
                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
    for (pid_t pid : pids) kill(pid, SIGTERM);
    std::vector<int> status(pids.size(), -1);
    std::vector<bool> ended(pids.size(), false);
    size_t left = pids.size();
    auto deadline = Clock::now() + limit;
    while (left > 0 && Clock::now() < deadline) {
        for (size_t i = 0; i < pids.size(); ++i)
            if (!ended[i] && waitpid(pids[i], &status[i], WNOHANG) == pids[i]) {
                ended[i] = true;
                --left;
            }
        std::vector<pollfd> p;
        for (int fd : lines)
            if (fd >= 0) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 5) > 0) {
            char buf[65536];
            for (const pollfd& q : p)
                if (q.revents && read(q.fd, buf, sizeof buf) <= 0)
                    std::replace(lines.begin(), lines.end(), q.fd, -1);
        }
    }
    for (size_t i = 0; i < pids.size(); ++i)
        if (!ended[i]) {
            kill(pids[i], SIGKILL);
            waitpid(pids[i], nullptr, 0);
            status[i] = -1;
        }
    return status;
}

// "ended with level 143", "killed by signal 9", "did not end (killed)".
inline std::string Ending(int status) {
    if (status == -1) return "did not end in time and was killed";
    if (WIFEXITED(status)) return "ended with level " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(status);
}

// A target's verdict, for the line that states it. A missed target is a figure, not an
// error: the benchmarks end with 0 either way and fail only when they cannot measure.
inline const char* Verdict(bool met) {
    return met ? "PASS" : "FAIL";
}

// The anchor of a caller's round trip: a thread that reads from its end of a socket pair and
// writes back what it read; 3-byte messages, timed from the write to the arrival of the third
// byte. An empty result means the echo did not answer within a second.
inline std::vector<double> EchoRoundTripsUs(int count) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    std::thread echo([fd = sv[1]] {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            if (write(fd, buf, size_t(n)) != n) break;
    });
    std::vector<double> us;
    char buf[16];
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (write(sv[0], i % 2 == 0 ? "\x1b[B" : "\x1b[A", 3) != 3) break;
        size_t got = 0;
        while (got < 3) {
            pollfd p{sv[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = read(sv[0], buf, sizeof buf);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got < 3) {
            us.clear();
            break;
        }
        us.push_back(Us(Clock::now() - t0));
    }
    shutdown(sv[0], SHUT_RDWR);  // the echo's read ends
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return us;
}

}  // namespace benchdoor
