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
    pc::Machine machine(std::move(c));
    pc::HostClock host;
    uint32_t last = machine.mem().Dword({pc::bda::kSegment, pc::bda::kTickCount});
    uint32_t moved = 0;
    auto next = [](uint32_t t) { return (t + 1) % pc::kTicksPerDay; };  // over midnight too
    for (int i = 0; i < 60; ++i) {
        machine.Sleep(5'000'000);
        machine.SafePoint();
        uint32_t bios = machine.mem().Dword({pc::bda::kSegment, pc::bda::kTickCount});
        uint32_t now = host.Now().Ticks();
        EXPECT_TRUE(bios == now || next(bios) == now) << bios << " against " << now << " at " << i;
        if (bios != last) {
            EXPECT_EQ(bios, next(last)) << "at " << i;
            ++moved;
        }
        last = bios;
    }
    EXPECT_GE(moved, 4u);  // 300 ms and more: five ticks and a bit
}

}  // namespace
