// The caller's output path: SendText through the local emulation, the UART driver and its
// model, to a socket endpoint, counted at the far end. Against it, in the same run, what it
// is made of: the raw socket pair (4 KB writes, counted the same way), the PC alone on a line
// in memory that takes every byte at once (the same text, the same driver and model, no
// socket), and the local screen alone (local mode, no port). The target is 40 MB/s at the far
// end, well over three thousand times a 115200 bps line, so that the door is never what
// limits a caller. A missed target ends with 0 all the same.
//
//   bench_caller_output [seconds a window (0.2)] [memory|door|PROFILE]
//
// With "memory" only the PC on a line in memory runs, with "door" only the door to its
// caller: for a profiler. With a terminal profile (vt-utf8, ansi-bbs) the door to its caller
// runs without a profile and then through that profile, on text with code page 437 glyphs
// in it, and the profile must keep 0.8 of the rate without one; the rates are of the door's
// bytes (what a profile makes of them at the far end is counted back to the door's count).
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"
#include "in_process_door.h"
#include "io/output.h"
#include "pc/host/line.h"
#include "pc/host/terminal_profile.h"

using namespace benchdoor;

namespace {

constexpr int kWindows = 5;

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
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 0.2) send();
}

// The door to its caller on a socket pair without a profile and with this one, in turn twice:
// the median rates of the door's bytes, and the verdict.
int CompareProfile(double seconds, const std::string& profile) {
    // A menu's kind of line: colours, box lines and a block among the text.
    std::string line = "|14\xC9\xCD\xCD\xCD\xBB |07Speedgate \xFE caller output \xB3 ";
    while (line.size() < 240) line += "0123456789\xC4";
    const double door_line = double(ExpandBarCodes(line).size() + 2);
    auto send = [&] {
        for (int i = 0; i < 100; ++i) SendLine(line);
    };
    auto drain = [] { PortDrainOut(CallerPort, 182); };
    // Without, with, with, without: a door later in the run is no worse off than the first.
    std::vector<Window> windows[2];
    for (int with : {0, 1, 1, 0}) {
        InProcessDoor door(nullptr, false, with ? ",profile=" + profile : "");
        if (!door.ok()) return 1;
        // Bytes at the far end for each line the door sends, to count the door's bytes by.
        double far_line = door_line;
        Counter far(door.caller_fd());
        Warm(send);
        std::string what =
            with ? "the door through " + profile : std::string("the door, no profile");
        if (with && profile == "vt-utf8") {
            // What the profile makes of one line: its glyphs as UTF-8.
            std::string expanded(ExpandBarCodes(line));
            size_t glyphs = 0;
            for (char c : expanded) glyphs += uint8_t(c) >= 0x80;
            // Box lines, blocks and the square are three bytes each in UTF-8.
            far_line = door_line + 2.0 * double(glyphs);
        }
        std::vector<Window> w = Measure(what.c_str(), seconds, send, drain, [&] {
            return uint64_t(double(far.received()) * door_line / far_line);
        });
        windows[with].insert(windows[with].end(), w.begin(), w.end());
        shutdown(door.caller_fd(), SHUT_RDWR);
    }
    double rates[2] = {MedianOf(windows[0]).mb_per_s, MedianOf(windows[1]).mb_per_s};
    std::printf(
        "caller output of the door's bytes: median %.1f MB/s without a profile, %.1f MB/s "
        "through %s\n",
        rates[0], rates[1], profile.c_str());
    std::printf("%s ratio (%s / no profile): %.2f (target >= 0.8)\n",
                Verdict(rates[1] >= 0.8 * rates[0]), profile.c_str(), rates[1] / rates[0]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;  // each window
    bool memory_only = argc > 2 && std::string(argv[2]) == "memory";
    bool door_only = argc > 2 && std::string(argv[2]) == "door";
    pc::host::TerminalProfile profile = pc::host::TerminalProfile::kAnsiBbs;
    if (argc > 2 && pc::host::ParseTerminalProfile(argv[2], profile))
        return CompareProfile(seconds, argv[2]);

    // The raw socket pair: 4 KB writes, as fast as the far end takes them.
    Window raw;
    if (!memory_only && !door_only) {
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

    // A screenful of coloured text, line after line, as a door's menus and files are.
    std::string line = "|14Speedgate |07caller output: ";
    while (line.size() < 240) line += "0123456789";
    auto send = [&] {
        for (int i = 0; i < 100; ++i) SendLine(line);
    };
    auto drain = [] { PortDrainOut(CallerPort, 182); };

    Window out;
    if (!memory_only) {
        InProcessDoor door;
        if (!door.ok()) return 1;
        Counter far(door.caller_fd());
        Warm(send);
        out = MedianOf(
            Measure("door to the caller", seconds, send, drain, [&] { return far.received(); }));
        shutdown(door.caller_fd(), SHUT_RDWR);
        if (door_only) return 0;
    }

    Window pc_alone, screen;
    {
        auto taken = std::make_shared<uint64_t>(0);
        InProcessDoor door(std::make_unique<CountingLine>(taken));
        if (!door.ok()) return 1;
        Warm(send);
        uint64_t warm = *taken;
        pc_alone = MedianOf(
            Measure("the PC on a line in memory", seconds, send, drain, [&] { return *taken; }));
        if (memory_only) {
            // For a profiler's count of instructions a byte (in the windows, not the warm-up).
            std::printf("the PC on a line in memory: %llu bytes in the windows\n",
                        (unsigned long long)(*taken - warm));
            return 0;
        }

        // The local screen alone: the same lines in local mode, where the port is not used.
        LocalMode = true;
        uint64_t shown = 0;
        const uint64_t line_bytes = ExpandBarCodes(line).size() + 2;
        auto local = [&] {
            send();
            shown += 100 * line_bytes;
        };
        Warm(local);
        screen = MedianOf(Measure(
            "the local screen alone", seconds, local, [] {}, [&] { return shown; }));
        LocalMode = false;
    }

    std::printf("raw socket pair, 4 KB writes: median %.1f MB/s, %.1f ns per byte\n", raw.mb_per_s,
                raw.ns_per_byte);
    std::printf("the PC on a line in memory: median %.1f MB/s, %.1f ns per byte\n",
                pc_alone.mb_per_s, pc_alone.ns_per_byte);
    std::printf("the local screen alone: median %.1f MB/s, %.1f ns per byte\n", screen.mb_per_s,
                screen.ns_per_byte);
    std::printf("caller output: median %.1f MB/s at the far end, %.1f ns per byte\n", out.mb_per_s,
                out.ns_per_byte);
    std::printf("%s caller output %.1f MB/s (target >= 40 MB/s)\n", Verdict(out.mb_per_s >= 40),
                out.mb_per_s);
    std::printf(
        "ratio (door / raw socket): %.3f; (door / PC on a memory line): %.2f; (door / local "
        "screen): %.2f; (door / 115200 bps line): %.0f\n",
        out.mb_per_s / raw.mb_per_s, out.mb_per_s / pc_alone.mb_per_s,
        out.mb_per_s / screen.mb_per_s, out.mb_per_s * 1e6 / 11520.0);
    return 0;
}
