// The caller's output path: SendText through the local emulation, the UART driver and its
// model, to a socket endpoint, counted at the far end. Against it, in the same run, the two
// things it is made of: the raw socket pair (4 KB writes, counted the same way) and the
// local emulation alone (the same text, no port). The target is 40 MB/s at the far end, well
// over three thousand times a 115200 bps line, so that the door is never what limits a caller.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Window {
    double mb_per_s;
    double ns_per_byte;  // of this thread's processor time
};

// Windows of `seconds` each: `send` is called until the window's time is up, `end` once in
// the last window (to drain what is still on its way), and `bytes` says how many have gone.
std::vector<Window> Measure(const char* what, double seconds, const std::function<void()>& send,
                            const std::function<void()>& end,
                            const std::function<uint64_t()>& bytes) {
    std::vector<Window> windows;
    for (int w = 0; w < kWindows; ++w) {
        uint64_t before = bytes();
        auto t0 = Clock::now();
        double cpu0 = ThreadCpuSeconds();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) send();
        if (w == kWindows - 1) end();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        double n = double(bytes() - before);
        windows.push_back({n / elapsed / 1e6, (ThreadCpuSeconds() - cpu0) * 1e9 / n});
        std::printf("%s, window %d: %.1f MB/s, %.1f ns of processor time per byte\n", what, w + 1,
                    windows.back().mb_per_s, windows.back().ns_per_byte);
    }
    return windows;
}

// The median window's rate and the median cost.
Window MedianOf(const std::vector<Window>& windows) {
    std::vector<double> rates, costs;
    for (const Window& w : windows) {
        rates.push_back(w.mb_per_s);
        costs.push_back(w.ns_per_byte);
    }
    return {Median(rates), Median(costs)};
}

void Warm(const std::function<void()>& send) {
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 0.5) send();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;  // each window

    // The raw socket pair: 4 KB writes, as fast as the far end takes them.
    Window raw;
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
        Counter far(sv[0]);
        std::string block(4096, 'x');
        auto send = [&] {
            for (int i = 0; i < 100; ++i)
                if (write(sv[1], block.data(), block.size()) < 0) return;
        };
        Warm(send);
        raw = MedianOf(Measure(
            "raw socket pair", seconds, send, [] {}, [&] { return far.received(); }));
        shutdown(sv[0], SHUT_RDWR);
    }

    InProcessDoor door;
    if (!door.ok()) return 1;
    // A screenful of coloured text, line after line, as a door's menus and files are.
    std::string line = "|14Speedgate |07caller output: ";
    while (line.size() < 240) line += "0123456789";
    auto send = [&] {
        for (int i = 0; i < 100; ++i) SendLine(line);
    };
    Window out;
    {
        Counter far(door.caller_fd());
        Warm(send);
        out = MedianOf(Measure(
            "door to the caller", seconds, send, [] { PortDrainOut(CallerPort, 182); },
            [&] { return far.received(); }));
        shutdown(door.caller_fd(), SHUT_RDWR);
    }

    // The local emulation alone: the same lines in local mode, where the port is not used.
    LocalMode = true;
    uint64_t emulated = 0;
    const uint64_t line_bytes = ExpandBarCodes(line).size() + 2;
    auto local = [&] {
        send();
        emulated += 100 * line_bytes;
    };
    Warm(local);
    Window emu = MedianOf(Measure(
        "local emulation alone", seconds, local, [] {}, [&] { return emulated; }));

    std::printf(
        "caller output: median %.1f MB/s at the far end (target >= 40 MB/s), "
        "%.1f ns per byte\n",
        out.mb_per_s, out.ns_per_byte);
    std::printf("raw socket pair, 4 KB writes: median %.1f MB/s, %.1f ns per byte\n", raw.mb_per_s,
                raw.ns_per_byte);
    std::printf("local emulation alone: median %.1f MB/s, %.1f ns per byte\n", emu.mb_per_s,
                emu.ns_per_byte);
    std::printf(
        "ratio (door / raw socket): %.3f; (door / emulation alone): %.2f; "
        "(door / 115200 bps line): %.0f\n",
        out.mb_per_s / raw.mb_per_s, out.mb_per_s / emu.mb_per_s, out.mb_per_s * 1e6 / 11520.0);
    return out.mb_per_s >= 40 ? 0 : 1;
}
