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
