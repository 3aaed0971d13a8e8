// The door idle at the logon menu for ten seconds: the processor time it uses, from the
// kernel's accounting of the process, against the same wait spent by a process that polls
// in a busy loop (the anchor: 100 % of one core).
//
//   bench_idle [seconds (10)] [--caller | --fossil]
//
// --caller: a caller on COM1 (a socket pair) who sends nothing; --fossil: the same caller,
// with the line run through the PC's resident FOSSIL (port type 3, PC_FOSSIL=1).
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_door.h"

using namespace benchdoor;

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    // With --caller, a caller is connected on COM1 (a socket pair) and sends nothing.
    bool fossil = argc > 2 && std::string(argv[2]) == "--fossil";
    bool with_caller = fossil || (argc > 2 && std::string(argv[2]) == "--caller");
    std::string dir = MakeBoard("idle", with_caller, fossil ? 3 : 0);
    int sv[2] = {-1, -1};
    if (with_caller && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    pid_t pid = SpawnHeadless(SPEEDGATE_BIN, dir, sv[1], fossil ? "PC_FOSSIL=1" : nullptr);
    if (sv[1] >= 0) close(sv[1]);
    // The caller's side takes what the door sends, so the door is not held up by it.
    std::thread drain([&] {
        char buf[4096];
        while (sv[0] >= 0 && read(sv[0], buf, sizeof buf) > 0) {
        }
    });
    while (!Idle(pid)) {
    }
    double before = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = CpuSeconds(pid) - before;
    kill(pid, SIGTERM);
    rusage ru{};
    int status = 0;
    wait4(pid, &status, 0, &ru);
    if (sv[0] >= 0) shutdown(sv[0], SHUT_RDWR);
    drain.join();
    std::filesystem::remove_all(dir);

    // The anchor: the same span spent polling the clock in a busy loop, as a door without a
    // time-slice release would.
    rusage self0{}, self1{};
    getrusage(RUSAGE_SELF, &self0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
    getrusage(RUSAGE_SELF, &self1);
    auto secs = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    double busy = (secs(self1) - secs(self0)) / 1.0;

    double total = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    double percent = 100.0 * used / seconds;
    if (with_caller) std::printf("with a caller connected%s, ", fossil ? " on the FOSSIL" : "");
    std::printf(
        "idle at the menu for %d s: %.3f s of processor time, %.2f %% of one core (target < 0.5 "
        "%%)\n",
        seconds, used, percent);
    // /proc counts in clock ticks of 10 ms; getrusage of the whole run (start-up and exit
    // included) is exact to the microsecond and bounds the idle figure from above.
    std::printf("whole run by getrusage: %.4f s, at most %.3f %% of one core over the wait\n",
                total, 100.0 * total / seconds);
    std::printf("busy-polling anchor: %.0f %% of one core\n", 100.0 * busy);
    std::printf("ratio (busy loop / door idle): %.0f\n",
                percent > 0 ? 100.0 * busy / percent : 0.0);
    return 100.0 * total / seconds < 0.5 ? 0 : 1;
}
