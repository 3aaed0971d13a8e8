// A display file shown with ShowFile, the path of every ANSI screen a door shows (a menu's
// screen, the sysop's Alt-T), in the real door: the shared text-file driver and the DOS reads,
// one SendText a character, the local screen drawn through the emulation, the UART driver
// and its model. Measured, with its anchors in the same run:
//  - to the caller on a socket, counted at the caller's end: target at least 60 MB/s; against
//    the raw socket pair with 4 KB writes;
//  - the instructions a byte under callgrind (when valgrind is installed), the same passes to
//    a line in memory: the difference of three passes and one, so that start-up does not
//    count; target at most 300;
//  - the same file shown in local mode (no port), and the local emulation alone on its bytes.
// A missed target prints FAIL and ends with 0 all the same.
//
//   bench_show_file [seconds a window (0.2)]
//   bench_show_file count N      N passes to a line in memory, for a profiler; prints the bytes
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ansi_art.h"
#include "bench_door.h"
#include "console/ansi_emulator.h"
#include "door/door.h"
#include "in_process_door.h"
#include "io/display_file.h"

using namespace benchdoor;

namespace {

constexpr int kWindows = 5;
constexpr size_t kBytes = 1 << 20;
// The file of the instruction count: enough passes in a few seconds under callgrind.
constexpr size_t kCountBytes = 256 << 10;

std::string Art(size_t n) {
    std::string s = ansiart::MakeAnsiArt(n);
    for (char& c : s)
        if (c == 0x1A) c = ' ';  // the end-of-file mark would end the display early
    return s;
}

// A scratch directory, the current one while it lives, holding ART.ANS.
class ArtDir {
  public:
    explicit ArtDir(const std::string& art) {
        char tmpl[] = "/tmp/speedgate-show-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
        std::ofstream("ART.ANS", std::ios::binary).write(art.data(), std::streamsize(art.size()));
    }
    ~ArtDir() {
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir_);
    }

  private:
    std::string dir_;
};

// The median rate of windows of `seconds`: `pass` runs until the window's time is up, `end`
// once in the last window (to drain what is still on its way), and `bytes` says how many have
// gone.
double MedianMbPerS(const char* what, double seconds, const std::function<void()>& pass,
                    const std::function<void()>& end, const std::function<uint64_t()>& bytes) {
    std::vector<double> rates;
    for (int w = 0; w < kWindows; ++w) {
        uint64_t before = bytes();
        auto t0 = Clock::now();
        do pass();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds);
        if (w == kWindows - 1) end();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        rates.push_back(double(bytes() - before) / elapsed / 1e6);
        std::printf("%s, window %d: %.1f MB/s\n", what, w + 1, rates.back());
    }
    return Median(rates);
}

void Drain() {
    PortDrainOut(CallerPort, 182);
}

// `passes` shows of a kCountBytes file to a line in memory; the bytes the line took.
uint64_t CountPasses(int passes) {
    ArtDir dir(Art(kCountBytes));
    auto taken = std::make_shared<uint64_t>(0);
    InProcessDoor door(std::make_unique<CountingLine>(taken));
    if (!door.ok()) return 0;
    for (int i = 0; i < passes; ++i) ShowFile("ART", false);
    Drain();
    return *taken;
}

// The whole process's instructions under callgrind for `passes`, and the bytes they sent; 0
// when valgrind cannot run.
bool Callgrind(int passes, uint64_t& instructions, uint64_t& bytes) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string out = "/tmp/speedgate-show-callgrind." + std::to_string(getpid());
    std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out + " " + self +
                          " count " + std::to_string(passes) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    unsigned long long n = 0;
    bool got = std::fscanf(p, "bytes %llu", &n) == 1;
    bool ran = pclose(p) == 0 && got;
    bytes = n;
    std::string profile = Slurp(out);
    std::filesystem::remove(out);
    size_t at = profile.find("\nsummary:");
    if (!ran || at == std::string::npos) return false;
    instructions = std::strtoull(profile.c_str() + at + 9, nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "count") {
        std::printf("bytes %llu\n", (unsigned long long)CountPasses(std::atoi(argv[2])));
        return 0;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;

    // The raw socket pair: 4 KB writes, as fast as the far end takes them.
    double raw = 0;
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
        Counter far(sv[0]);
        std::string block(4096, 'x');
        raw = MedianMbPerS(
            "raw socket pair", seconds,
            [&] {
                for (int i = 0; i < 100; ++i)
                    if (write(sv[1], block.data(), block.size()) < 0) return;
            },
            [] {}, [&] { return far.received(); });
        shutdown(sv[0], SHUT_RDWR);
        close(sv[1]);
    }

    const std::string art = Art(kBytes);
    ArtDir dir(art);
    double caller = 0, local = 0, alone = 0;
    {
        InProcessDoor door;
        if (!door.ok()) return 1;
        Counter far(door.caller_fd());
        ShowFile("ART", false);  // warm
        caller = MedianMbPerS(
            "ShowFile to the caller", seconds, [] { ShowFile("ART", false); }, Drain,
            [&] { return far.received(); });
        shutdown(door.caller_fd(), SHUT_RDWR);

        LocalMode = true;
        CarrierChecking = false;
        uint64_t shown = 0;
        local = MedianMbPerS(
            "ShowFile in local mode", seconds,
            [&] {
                ShowFile("ART", false);
                shown += art.size();
            },
            [] {}, [&] { return shown; });
        shown = 0;
        alone = MedianMbPerS(
            "the local emulation alone", seconds,
            [&] {
                AnsiWrite(art);
                shown += art.size();
            },
            [] {}, [&] { return shown; });
        LocalMode = false;
    }

    std::printf("raw socket pair, 4 KB writes: median %.1f MB/s\n", raw);
    std::printf("ShowFile in local mode: median %.1f MB/s; the local emulation alone: %.1f MB/s\n",
                local, alone);
    std::printf("ShowFile to the caller: median %.1f MB/s at the far end\n", caller);
    std::printf("ratio (ShowFile to the caller / raw socket): %.3f; (/ local mode): %.2f\n",
                caller / raw, caller / local);
    std::printf("%s display file to the caller %.1f MB/s (target >= 60 MB/s)\n",
                Verdict(caller >= 60), caller);

    uint64_t ir1 = 0, ir3 = 0, bytes1 = 0, bytes3 = 0;
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        std::printf("SKIP instructions a byte: valgrind is not installed\n");
    } else if (Callgrind(1, ir1, bytes1) && Callgrind(3, ir3, bytes3) && bytes3 > bytes1) {
        double per_byte = double(ir3 - ir1) / double(bytes3 - bytes1);
        std::printf(
            "%s display file to the caller %.0f instructions a byte under callgrind "
            "(target <= 300)\n",
            Verdict(per_byte <= 300), per_byte);
    } else {
        std::printf("FAIL instructions a byte: the run under callgrind did not complete\n");
    }
    return 0;
}
