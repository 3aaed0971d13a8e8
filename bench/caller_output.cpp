// The caller's output path: SendText through the local emulation, the UART driver and its
// model, to a socket endpoint, counted at the far end. The target is a thousand times a
// 115200 bps line (11.5 MB/s), so that the door is never what limits a caller.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "comm/port_ops.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/host/console.h"
#include "pc/machine.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;  // each window
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    c.com[1] = "fd:" + std::to_string(sv[1]);
    pc::Machine machine(std::move(c));
    StartUnits();
    LocalMode = false;
    CarrierChecking = true;
    AnsiMode = true;
    PortOpen(CallerPort, 0, 5000, 5000);
    if (PortStatus != 0) {
        std::fprintf(stderr, "the port did not open: %u\n", PortStatus);
        return 1;
    }
    PortSetDTR(CallerPort, true);
    PortSetRTS(CallerPort, true);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread caller([&] {
        char buf[65536];
        while (!stop) {
            ssize_t n = read(sv[0], buf, sizeof buf);
            if (n <= 0) break;
            received += uint64_t(n);
        }
    });

    // A screenful of coloured text, line after line, as a door's menus and files are.
    std::string line = "|14Speedgate |07caller output: ";
    while (line.size() < 240) line += "0123456789";
    // Five windows of the same length; the median is the figure, so that a moment when the
    // machine is busy elsewhere does not decide it.
    constexpr int kWindows = 5;
    auto warm = std::chrono::steady_clock::now();  // first the processor gets up to speed
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - warm).count() < 0.5)
        SendLine(line);
    std::vector<double> rates, costs;
    for (int w = 0; w < kWindows; ++w) {
        uint64_t before = received;
        auto t0 = std::chrono::steady_clock::now();
        timespec cpu0{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() <
               seconds) {
            for (int i = 0; i < 100; ++i) SendLine(line);
        }
        if (w == kWindows - 1) PortDrainOut(CallerPort, 182);
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timespec cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        double cpu =
            double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
        double bytes = double(received - before);
        rates.push_back(bytes / elapsed / 1e6);
        costs.push_back(cpu * 1e9 / bytes);
        std::printf("window %d: %.1f MB/s at the far end, %.1f ns of the door's processor time "
                    "per byte\n",
                    w + 1, rates.back(), costs.back());
    }
    stop = true;
    shutdown(sv[0], SHUT_RDWR);
    caller.join();
    std::sort(rates.begin(), rates.end());
    std::sort(costs.begin(), costs.end());
    double mbps = rates[kWindows / 2];
    std::printf("caller output: median %.1f MB/s at the far end (target >= 11.5 MB/s), "
                "%.1f ns per byte\n",
                mbps, costs[kWindows / 2]);
    std::printf("ratio (door / 115200 bps line): %.0f\n", mbps * 1e6 / 11520.0);
    return mbps >= 11.5 ? 0 : 1;
}
