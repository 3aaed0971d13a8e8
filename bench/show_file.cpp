// A 1 MB .ANS display file shown locally with ShowFile: the time per byte, against the local
// emulation alone on the same bytes in the same run (the cost of the pipeline around it:
// the shared text-file driver, the DOS reads, one SendText per character).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ansi_art.h"
#include "console/ansi_emulator.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/units.h"
#include "io/display_file.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/machine.h"

namespace {

// The size of the art in bytes, 1,048,576, which is also the divisor of both per-byte figures.
constexpr size_t kBytes = 1 << 20;

// Built on the first call and kept, so both benchmarks work on the same bytes and generating them
// is not repeated.
const std::string& Art() {
    static const std::string art = [] {
        std::string s = ansiart::MakeAnsiArt(kBytes);
        for (char& c : s)
            if (c == 0x1A) c = ' ';  // the end-of-file mark would end the display early
        return s;
    }();
    return art;
}

// Filled by Ratio::ReportRuns under the bare benchmark name and read back in Finalize once the
// runs are over.
std::map<std::string, double> NsPerByte;

// The machine has to exist before StartUnits, and the caller must hold the returned pointer for as
// long as it uses the door's routines. The manual clock starts from a fixed date.
std::unique_ptr<pc::Machine> Door() {
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    auto m = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    AnsiMode = true;
    return m;
}

// Writing the file and starting the door happen before the timed loop, so only ShowFile is
// measured. It is given the name without the extension and looks in the current directory, hence
// the change of directory.
void BM_ShowFile(benchmark::State& state) {
    char tmpl[] = "/tmp/speedgate-show-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    std::ofstream("ART.ANS", std::ios::binary).write(Art().data(), std::streamsize(Art().size()));
    auto m = Door();
    for (auto _ : state) ShowFile("ART", false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    // Step out of the directory before it is deleted.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
}

void BM_EmulatorAlone(benchmark::State& state) {
    auto m = Door();
    for (auto _ : state) AnsiWrite(Art());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

BENCHMARK(BM_ShowFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EmulatorAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class Ratio : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::string name = r.benchmark_name();
            // The library adds settings to the name, so "BM_ShowFile/min_time:2.000" is cut to
            // "BM_ShowFile", the key Finalize looks up. The adjusted time is in the benchmark's
            // own unit, milliseconds here, and 1e6 turns it into nanoseconds: 10 ms a pass gives
            // 1e7 / 1048576, about 9.5 ns per byte. Changing Unit() above means changing this
            // factor.
            NsPerByte[name.substr(0, name.find('/'))] =
                r.GetAdjustedRealTime() * 1e6 / double(kBytes);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double show = NsPerByte["BM_ShowFile"], alone = NsPerByte["BM_EmulatorAlone"];
        std::printf("ShowFile: %.1f ns per byte; local emulation alone: %.1f ns per byte\n", show,
                    alone);
        std::printf("ratio (ShowFile / emulation alone): %.2f\n", show / alone);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Ratio reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
