// The local ANSI emulation against a full terminal library, on the same bytes: a megabyte of
// ANSI art, each side keeping its 80x25 screen up to date.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ansi_art.h"
#include "console/ansi_emulator.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace {

// Both benchmarks feed one shared stream, whole, to their emulator in each iteration, then read
// the top-left cell. Each resets its screen once, before the timed loop, so later iterations start
// from the screen the previous one left. RatioReporter collects the times as they are reported,
// and main divides them once all runs are over.
const std::string& Art() {
    static const std::string art = ansiart::MakeAnsiArt(1 << 20);
    return art;
}

std::unique_ptr<pc::Machine> HeadlessMachine() {
    pc::MachineConfig c;
    c.console = "none";
    c.program_path = "/usr/local/bin/speedgate";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    return std::make_unique<pc::Machine>(std::move(c));
}

void BM_LocalEmulation(benchmark::State& state) {
    const std::string& art = Art();
    // Made before AnsiReset and held past the loop, because each iteration reads the cell from
    // this machine's video memory.
    auto machine = HeadlessMachine();
    AnsiReset();
    for (auto _ : state) {
        AnsiWrite(art);
        benchmark::DoNotOptimize(machine->mem().Byte(machine->video().Cell(0, 0)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(art.size()));
}
BENCHMARK(BM_LocalEmulation)->Unit(benchmark::kMillisecond);

void BM_Libvterm(benchmark::State& state) {
    const std::string& art = Art();
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);  // the stream is 8-bit code page 437
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        vterm_input_write(vt, art.data(), art.size());
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
        benchmark::DoNotOptimize(cell.chars[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(art.size()));
    // Frees the screen too, which belongs to the terminal.
    vterm_free(vt);
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Aggregates such as a mean are skipped; with repetitions, the last one overwrites the
        // earlier. The key is the bare function name, which main looks up.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // This first call to Art() generates the stream, before any timing starts.
    std::printf("ANSI art stream: %zu bytes\n", Art().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ours = reporter.times.find("BM_LocalEmulation");
    auto anchor = reporter.times.find("BM_Libvterm");
    // A command-line filter can leave either benchmark out; there is then no ratio, and the exit
    // code is still 0.
    if (ours == reporter.times.end() || anchor == reporter.times.end() || ours->second <= 0)
        return 0;
    // Both times are in milliseconds, so the unit cancels: 12 ms for libvterm against 4 ms here
    // prints 3.00, and above 1 the local emulation is faster.
    std::printf("ratio (libvterm / local emulation): %.2f\n", anchor->second / ours->second);
    return 0;
}
