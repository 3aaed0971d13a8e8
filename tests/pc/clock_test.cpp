// The clocks: the tick count's day and the wait to the next tick that the machine sleeps by.
#include "pc/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
