// The caller's output path through the resident FOSSIL: SendLine through the local emulation,
// the FOSSIL driver and one INT 14h a character, to a socket endpoint, counted at the far
// end. Against it, in the same run: the same text through the UART driver and its model (the
// anchor), and a 115200 bps line. The FOSSIL is host code behind one software interrupt: the
// target is at least twice the UART path. A missed target ends with 0 all the same.
//
//   bench_fossil_output [seconds a window (0.2)] [fossil]
//
// With "fossil" only the FOSSIL path runs: for a profiler.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"
#include "in_process_door.h"
#include "io/output.h"

using namespace benchdoor;

namespace {

constexpr int kWindows = 5;

// The median rate of kWindows windows of `seconds` each, in MB/s at the far end.
double MeasureMbPerS(const char* what, double seconds, bool fossil) {
    InProcessDoor door(nullptr, fossil);
    if (!door.ok()) return 0;
    Counter far(door.caller_fd());
    std::string line = "|14Speedgate |07caller output: ";
    while (line.size() < 240) line += "0123456789";
    auto send = [&] {
        for (int i = 0; i < 100; ++i) SendLine(line);
    };
    auto t_warm = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t_warm).count() < 0.2) send();
    std::vector<double> rates;
    for (int w = 0; w < kWindows; ++w) {
        uint64_t before = far.received();
        auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) send();
        // The FOSSIL's buffer, or the UART driver's ring, goes out before the last count.
        if (w == kWindows - 1) {
            PortDrainOut(CallerPort, 182);
            pc::M().DrainLines();
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        rates.push_back(double(far.received() - before) / elapsed / 1e6);
        std::printf("%s, window %d: %.1f MB/s\n", what, w + 1, rates.back());
    }
    shutdown(door.caller_fd(), SHUT_RDWR);
    return Median(rates);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    bool fossil_only = argc > 2 && std::string(argv[2]) == "fossil";
    double fossil = MeasureMbPerS("through the FOSSIL", seconds, true);
    if (fossil_only) return 0;
    double uart = MeasureMbPerS("through the UART driver", seconds, false);
    std::printf("caller output through the FOSSIL: median %.1f MB/s at the far end\n", fossil);
    std::printf("caller output through the UART driver: median %.1f MB/s at the far end\n", uart);
    std::printf("%s FOSSIL path %.2f times the UART path (target >= 2)\n",
                Verdict(uart > 0 && fossil >= 2 * uart), uart > 0 ? fossil / uart : 0.0);
    std::printf("ratio (FOSSIL / UART path): %.2f; (FOSSIL / 115200 bps line): %.0f\n",
                uart > 0 ? fossil / uart : 0.0, fossil * 1e6 / 11520.0);
    return 0;
}
