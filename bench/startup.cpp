// Start-up to the logon menu, headless: the real program on a sample board, from fork to the
// moment it idles at the menu, against starting /bin/true in the same run (target: at most
// twice its time). Also the peak resident memory at the menu (target: under 4 MB). A missed
// target prints FAIL and ends with 0 all the same.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_door.h"

namespace {

using namespace benchdoor;
using Clock = std::chrono::steady_clock;

long PeakKb(pid_t pid) {
    std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 51;
    std::string dir = MakeBoard("bench");

    std::vector<double> door_ms, true_ms;
    long peak_kb = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        pid_t pid = SpawnHeadless(SPEEDGATE_BIN, dir);
        while (!Idle(pid)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::fprintf(stderr, "the door ended before the menu (status %d)\n", status);
                return 1;
            }
        }
        door_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        peak_kb = std::max(peak_kb, PeakKb(pid));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);

        t0 = Clock::now();
        pid = SpawnHeadless("/bin/true", dir);
        waitpid(pid, nullptr, 0);
        true_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::filesystem::remove_all(dir);
    double door = Median(door_ms), anchor = Median(true_ms);
    std::printf("start-up to the menu, headless: median %.2f ms over %d runs (target < 10 ms)\n",
                door, runs);
    std::printf("/bin/true from fork to exit:    median %.2f ms\n", anchor);
    std::printf("ratio (door start-up / /bin/true): %.2f\n", door / anchor);
    std::printf("%s start-up to the menu %.2f times /bin/true's (target <= 2)\n",
                Verdict(door / anchor <= 2.0), door / anchor);
    std::printf("%s peak resident memory at the menu %.2f MB (target < 4 MB)\n",
                Verdict(peak_kb < 4 * 1024), double(peak_kb) / 1024.0);
    return 0;
}
