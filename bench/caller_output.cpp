// The caller's output path: SendText through the local emulation, the UART driver and its
// model, to a socket endpoint, counted at the far end. The target is a thousand times a
// 115200 bps line (11.5 MB/s), so that the door is never what limits a caller.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "comm/port_ops.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/host/console.h"
#include "pc/machine.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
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
    auto t0 = std::chrono::steady_clock::now();
    timespec cpu0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    uint64_t sent = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        for (int i = 0; i < 100; ++i) SendLine(line);
        sent += 100;
    }
    PortDrainOut(CallerPort, 182);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    stop = true;
    shutdown(sv[0], SHUT_RDWR);
    caller.join();
    double mbps = double(received) / elapsed / 1e6;
    std::printf(
        "caller output: %.1f MB (%llu bytes) in %.2f s, %.1f MB/s at the far end (target >= 11.5 MB/s)\n",
        double(received) / 1e6, (unsigned long long)received.load(), elapsed, mbps);
    std::printf("ratio (door / 115200 bps line): %.0f\n", mbps * 1e6 / 11520.0);
    std::printf("the door's thread: %.1f ns of processor time per byte (%.0f%% of the run)\n",
                cpu * 1e9 / double(received), 100.0 * cpu / elapsed);
    return mbps >= 11.5 ? 0 : 1;
}
