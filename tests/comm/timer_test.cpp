#include "comm/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "support/test_pc.h"

namespace {

// A fresh PC on a manual clock; At() moves the clock to a tick and lets the PC publish it,
// as the next call into the PC would.
class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<pc::Machine>(testpc::HeadlessConfig());
        TimerInit();
    }
    pc::ManualClock& Clock() { return static_cast<pc::ManualClock&>(pc::M().clock()); }
    void At(uint32_t tick) {
        Clock().SetTicks(tick);
        pc::M().SafePoint();
    }
    // Counts the time-slice releases, passing each on to the PC's own handler.
    void CountReleases() {
        pc::Cpu& cpu = pc::M().cpu();
        pc::FarPtr old = cpu.Vector(0x2F);
        cpu.SetVector(0x2F, cpu.AddHandler([this, &cpu, old](pc::Registers& r) {
            if (r.ax == 0x1680) ++releases_;
            if (const pc::InterruptHandler* h = cpu.HandlerAt(old)) (*h)(r);
        }));
    }

    std::unique_ptr<pc::Machine> machine_;
    int releases_ = 0;
};

TEST_F(TimerTest, TickCountReadsTheBiosDataArea) {
    At(1234);
    EXPECT_EQ(TickCount(), 1234);
    // The BIOS count itself, not the clock behind it: a program may have written it.
    pc::M().mem().SetDword({pc::bda::kSegment, pc::bda::kTickCount}, 777);
    EXPECT_EQ(TickCount(), 777);
}

TEST_F(TimerTest, ConvertsBetweenTicksAndSeconds) {
    const struct {
        int32_t ticks, secs;
    } to_secs[] = {{0, 0},     {9, 0},
                   {10, 1},    {18, 1},
                   {1092, 60}, {TicksPerDay, 86400},
                   {-9, 0},    {std::numeric_limits<int32_t>::max(), 117951341}};
    for (const auto& c : to_secs) EXPECT_EQ(TicksToSecs(c.ticks), c.secs) << c.ticks;

    const struct {
        int32_t secs, ticks;
    } to_ticks[] = {{0, 0},
                    {1, 18},
                    {5, 91},
                    {10, 182},
                    {20, 364},
                    {60, 1092},
                    {86400, 1573043},
                    // Beyond 32 bits in the product; a wrapped product would be negative.
                    {2000000, 36413043},
                    {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
    for (const auto& c : to_ticks) EXPECT_EQ(SecsToTicks(c.secs), c.ticks) << c.secs;
}

// Started at one tick, read at another: expiry and elapsed ticks, over midnight too.
TEST_F(TimerTest, ExpiresAndCountsOverMidnight) {
    const struct {
        const char* what;
        uint32_t start;
        int32_t ticks;
        uint32_t now;
        int32_t expire_tick;
        bool expired;
        int32_t elapsed;
    } cases[] = {
        {"last tick of the day", 1572940, 100, 1573039, 1573040, false, 99},
        {"midnight", 1572940, 100, 0, 1573040, false, 100},
        {"tick 1 of the next day", 1572940, 100, 1, 1573040, true, 101},
        {"after midnight, before expiry", 1500000, 100000, 26960, 1600000, false, 100000},
        {"after midnight, expired", 1500000, 100000, 26961, 1600000, true, 100001},
        {"0 ticks, same tick", 1000, 0, 1000, 1000, false, 0},
        {"0 ticks, next tick", 1000, 0, 1001, 1000, true, 1},
        {"at expiry", 1000, 18, 1018, 1018, false, 18},
        {"past expiry", 1000, 18, 1019, 1018, true, 19},
        {"negative ticks", 1000, -5, 1000, 995, true, 0},
        {"2000000 ticks are one day", 1000, 2000000, 999, 1000 + TicksPerDay, false, 1573039},
        {"a whole day never expires", 1000, TicksPerDay, 1001, 1000 + TicksPerDay, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        At(c.start);
        EventTimer t;
        TimerStart(t, c.ticks);
        EXPECT_EQ(t.StartTick, int32_t(c.start));
        EXPECT_EQ(t.ExpireTick, c.expire_tick);
        At(c.now);
        EXPECT_EQ(TimerExpired(t), c.expired);
        EXPECT_EQ(TimerElapsedTicks(t), c.elapsed);
    }
}

TEST_F(TimerTest, SecondsTimer) {
    At(50000);
    EventTimer t;
    TimerStartSecs(t, 10);
    EXPECT_EQ(t.ExpireTick, 50000 + 182);
    At(50000 + 182);
    EXPECT_FALSE(TimerExpired(t));
    EXPECT_EQ(TimerElapsedSecs(t), 10);
    At(50000 + 183);
    EXPECT_TRUE(TimerExpired(t));
}

// The wait gives the processor back once a tick (the clock steps a tick per release), and
// ends on the first tick at which its timer has expired.
TEST_F(TimerTest, DelayTicksReleasesTheTimeSliceUntilExpiry) {
    Clock().SetIdleStepTicks(1);
    CountReleases();
    const struct {
        uint32_t start;
        int32_t ticks;
        uint32_t end;
        int releases;
    } cases[] = {
        {1000, 0, 1000, 0},
        {1000, -3, 1000, 0},
        {1000, 1, 1002, 2},
        {1000, 27, 1028, 28},
        // Over midnight; the day's last count lasts until midnight, some three ticks.
        {1573030, 20, 11, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        At(c.start);
        releases_ = 0;
        DelayTicks(c.ticks);
        EXPECT_EQ(TickCount(), int32_t(c.end));
        EXPECT_EQ(releases_, c.releases);
    }
}

// Real milliseconds on the host's clock: a manual clock moves by exactly the wait, which no
// busy loop could do, and the tick count follows.
TEST_F(TimerTest, DelayMsWaitsOnTheClock) {
    for (uint16_t ms : {0, 1, 10, 200, 65535}) {
        SCOPED_TRACE(ms);
        At(100000);
        int64_t before = Clock().Now().ns_since_midnight;
        DelayMs(ms);
        EXPECT_EQ(Clock().Now().ns_since_midnight - before, int64_t(ms) * 1'000'000);
        EXPECT_EQ(TickCount(), int32_t(Clock().Now().Ticks()));
    }
}

}  // namespace
