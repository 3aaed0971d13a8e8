// The sysop's kill toggle: a two-second sweep of the speaker, a note a millisecond, each
// programmed through the timer chip and port 0x61 on a headless PC in this process. What it
// costs: the processor time of the sweep against its wall time (target: under 5 %). The
// anchor, in the same run: the same 2001 waits of a millisecond as plain sleeps, with no PC.
//
//   bench_speaker_sweep
#include <time.h>

#include <chrono>
#include <cstdio>

#include "bench_door.h"
#include "console/hot_keys.h"
#include "door/drop_file.h"
#include "door/units.h"
#include "pc/host/console.h"
#include "pc/machine.h"

using namespace benchdoor;

namespace {

double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Cost {
    double wall = 0, cpu = 0;
};

template <typename F>
Cost Measure(F&& f) {
    auto t0 = Clock::now();
    double c0 = CpuNow();
    f();
    return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuNow() - c0};
}

}  // namespace

int main() {
    Cost anchor = Measure([] {
        for (int i = 0; i <= 2000; ++i) {
            timespec ms{0, 1'000'000};
            nanosleep(&ms, nullptr);
        }
    });

    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    pc::Machine machine(std::move(c));
    StartUnits();
    uint64_t bursts = machine.SpeakerBursts();
    Cost sweep = Measure([&] {
        machine.mem().SetBda(pc::bda::kKeyFlags, 0x02);  // Shift
        KeyCode key = 211;                               // Delete: the kill flag
        HandleSysopKey(key);
    });
    bool sounded = machine.SpeakerBursts() == bursts + 1 && machine.SpeakerHz() == 0;

    std::printf("2001 sleeps of 1 ms: %.3f s wall, %.1f ms processor (%.2f %%)\n", anchor.wall,
                anchor.cpu * 1e3, 100 * anchor.cpu / anchor.wall);
    std::printf("the sweep: %.3f s wall, %.1f ms processor (%.2f %%), %s\n", sweep.wall,
                sweep.cpu * 1e3, 100 * sweep.cpu / sweep.wall,
                sounded ? "one burst of tone" : "NOT one burst of tone");
    double share = sweep.cpu / sweep.wall;
    std::printf(
        "%s processor share of the sweep: %.2f %% (target < 5 %%); ratio to the sleeps' "
        "processor time: %.1f\n",
        Verdict(share < 0.05), 100 * share, sweep.cpu / anchor.cpu);
    return sounded ? 0 : 1;
}
