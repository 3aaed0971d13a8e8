// The clocks: the tick count's day and the wait to the next tick that the machine sleeps by;
// the BIOS count on the host's clock.
#include "pc/clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "pc/machine.h"
#include "pc/memory.h"
#include "support/test_pc.h"

namespace {

// Every wait for the next tick is a wait: at the end of the day the last count lasts until
// midnight, where the count starts again at 0 on the next day. A wait of nothing there would
// have a virtual clock's waits go round without moving it.
TEST(ClockTicks, TheDaysLastTickLastsUntilMidnight) {
    pc::ManualClock clock(2026, 12, 21, 0, 0);
    clock.SetTicks(pc::kTicksPerDay - 2);
    bool midnight = false;
    for (int step = 0; step < 4 && !midnight; ++step) {
        int64_t wait = clock.Now().NsToNextTick();
        ASSERT_GT(wait, 0) << "step " << step << " at tick " << clock.Now().Ticks();
        clock.AdvanceNs(wait);
        midnight = clock.Now().Ticks() == 0;
    }
    EXPECT_TRUE(midnight);
    EXPECT_EQ(clock.Now().day, 22);
    EXPECT_EQ(clock.Now().ns_since_midnight, 0);
}

// The count at moments of the day: a tick starts at the first nanosecond whose count is its
// own, and the day's last 2.7 ticks' worth of time (the day is not a whole number of PIT
// periods of 65536) stay at its last count, 1573039, so that the count never reaches the day's
// total before it wraps to 0 at midnight.
TEST(ClockTicks, TheCountAtMomentsOfTheDay) {
    // The first nanosecond of tick n.
    __extension__ using Int128 = __int128;
    auto start = [](int64_t n) {
        return int64_t((Int128(n) * 65536 * 1'000'000'000 + 1193181) / 1193182);
    };
    const struct {
        int64_t ns;
        uint32_t ticks;
    } cases[] = {
        {0, 0},
        {start(1) - 1, 0},
        {start(1), 1},
        {start(pc::kTicksPerDay - 1) - 1, pc::kTicksPerDay - 2},
        {start(pc::kTicksPerDay - 1), pc::kTicksPerDay - 1},
        {start(pc::kTicksPerDay), pc::kTicksPerDay - 1},  // would be the day's total
        {start(pc::kTicksPerDay + 2), pc::kTicksPerDay - 1},
        {pc::kNsPerDay - 1, pc::kTicksPerDay - 1},
    };
    for (const auto& c : cases) {
        pc::LocalTime t;
        t.ns_since_midnight = c.ns;
        EXPECT_EQ(t.Ticks(), c.ticks) << c.ns;
    }
}

// On the host's clock the BIOS count is the local time's, tick after tick: after each wait
// it is the count that a reading of the clock gives (or the one before, when the tick changes
// between the two), and it moves as often as the time does.
TEST(ClockTicks, TheBiosCountFollowsTheHostClock) {
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.clock.reset();
    pc::HostClock host;
    uint32_t last_before = host.Now().Ticks();
    pc::Machine machine(std::move(c));
    uint32_t last = machine.mem().Dword({pc::bda::kSegment, pc::bda::kTickCount});
    uint32_t moved = 0;
    auto next = [](uint32_t t) { return (t + 1) % pc::kTicksPerDay; };  // over midnight too
    auto ticks_from = [](uint32_t from, uint32_t to) {
        return (to + pc::kTicksPerDay - from) % pc::kTicksPerDay;
    };
    for (int i = 0; i < 60; ++i) {
        uint32_t before = host.Now().Ticks();
        machine.Sleep(5'000'000);
        machine.SafePoint();
        uint32_t bios = machine.mem().Dword({pc::bda::kSegment, pc::bda::kTickCount});
        uint32_t after = host.Now().Ticks();
        // The host's count at a moment of the sleep: one tick apart from the host's after it
        // at most, unless a busy machine held the test longer than a tick.
        EXPECT_LE(ticks_from(before, bios), ticks_from(before, after))
            << bios << " against " << before << " to " << after << " at " << i;
        if (bios != last) {
            // A tick at a time, where the host's clock moved by one at most over both looks.
            if (ticks_from(last_before, after) <= 1) {
                EXPECT_EQ(bios, next(last)) << "at " << i;
            }
            ++moved;
        }
        last = bios;
        last_before = before;
    }
    EXPECT_GE(moved, 4u);  // 300 ms and more: five ticks and a bit
}

}  // namespace
