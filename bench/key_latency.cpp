// A local key to the marker redrawn: the real program on a pseudo-terminal, the sysop's Down
// and Up arrows written to it, the time until the terminal receives the marker at its new
// place. The anchor: the same pseudo-terminal round trip through a program that only echoes
// (cat, raw), in the same run.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_door.h"

namespace {

using namespace benchdoor;
using Clock = std::chrono::steady_clock;

pid_t Start(const std::vector<std::string>& argv_s, const std::string& dir, int& master) {
    winsize ws{30, 100, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        termios t{};
        tcgetattr(0, &t);
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
        std::string board = "HARBORNET=" + dir;
        char* envp[] = {board.data(), const_cast<char*>("TERM=xterm"), nullptr};
        std::vector<char*> argv;
        for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    return pid;
}

// Reads until the output holds `marker` (returns true) or the deadline.
bool ReadUntil(int master, const std::string& marker, std::string& seen) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char buf[8192];
    while (seen.find(marker) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, size_t(n));
    }
    return true;
}

void Drain(int master) {
    char buf[8192];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 30) > 0 && read(master, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int presses = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string dir = MakeBoard("keys");

    int master = -1;
    pid_t door = Start({SPEEDGATE_BIN}, dir, master);
    std::string seen;
    if (!ReadUntil(master, "Use the arrows", seen)) return 1;
    Drain(master);
    std::vector<double> door_us;
    for (int i = 0; i < presses; ++i) {
        // Down from the third entry, Up back: the marker's new row is 7, then 6, and the
        // console moves its cursor there (row;28) before it writes the ">".
        const char* key = i % 2 == 0 ? "\x1b[B" : "\x1b[A";
        std::string want = i % 2 == 0 ? "\x1b[7;28H" : "\x1b[6;28H";
        seen.clear();
        auto t0 = Clock::now();
        if (write(master, key, 3) != 3) return 1;
        if (!ReadUntil(master, want, seen) || !ReadUntil(master, ">", seen)) {
            std::fprintf(stderr, "no marker after key %d; saw %zu bytes\n", i, seen.size());
            return 1;
        }
        door_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        Drain(master);
    }
    kill(door, SIGTERM);
    Drain(master);
    waitpid(door, nullptr, 0);
    close(master);

    pid_t cat = Start({"/bin/cat"}, dir, master);
    std::vector<double> echo_us;
    Drain(master);
    for (int i = 0; i < presses; ++i) {
        seen.clear();
        auto t0 = Clock::now();
        if (write(master, ">", 1) != 1 || !ReadUntil(master, ">", seen)) return 1;
        echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    kill(cat, SIGTERM);
    waitpid(cat, nullptr, 0);
    close(master);
    std::filesystem::remove_all(dir);

    double d = Median(door_us), e = Median(echo_us);
    std::printf("local key to the marker redrawn: median %.0f us over %d keys (target < 1000 us)\n",
                d, presses);
    std::printf("pseudo-terminal echo through cat:  median %.0f us\n", e);
    std::printf("ratio (door / echo): %.2f\n", d / e);
    return d < 1000 ? 0 : 1;
}
