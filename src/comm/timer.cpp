#include "comm/timer.h"

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

constexpr pc::FarPtr kTickCounter{pc::bda::kSegment, pc::bda::kTickCount};

void ReleaseTimeSlice() {
    pc::Registers r;
    r.ax = 0x1680;
    pc::Intr(0x2F, r);
}

}  // namespace

void TimerInit() {}

int32_t TickCount() {
    return int32_t(pc::M().mem().Dword(kTickCounter));
}

int32_t TicksToSecs(int32_t ticks) {
    return (ticks + 9) * 92 / 1675;
}
int32_t SecsToTicks(int32_t secs) {
    return int32_t(int64_t(secs) * 1675 / 92);
}

void TimerStart(EventTimer& t, int32_t ticks) {
    if (ticks > TicksPerDay) ticks = TicksPerDay;
    t.StartTick = TickCount();
    t.ExpireTick = t.StartTick + ticks;
}

void TimerStartSecs(EventTimer& t, int32_t secs) {
    TimerStart(t, SecsToTicks(secs));
}

bool TimerExpired(const EventTimer& t) {
    int32_t now = TickCount();
    if (now > t.ExpireTick) return true;
    if (now < t.StartTick) return now + TicksPerDay > t.ExpireTick;  // midnight has passed
    return false;
}

int32_t TimerElapsedTicks(const EventTimer& t) {
    int32_t now = TickCount();
    return now >= t.StartTick ? now - t.StartTick : now + (TicksPerDay - t.StartTick);
}

int32_t TimerElapsedSecs(const EventTimer& t) {
    return TicksToSecs(TimerElapsedTicks(t));
}

void DelayTicks(int32_t ticks) {
    if (ticks <= 0) return;
    EventTimer t;
    TimerStart(t, ticks);
    // The tick count moves only when the PC is called, so the wait hands the processor back
    // on every pass instead of spinning on a count that cannot change.
    while (!TimerExpired(t)) ReleaseTimeSlice();
}

void DelayMs(uint16_t ms) {
    // Real milliseconds: the BIOS wait runs on the host's clock. A calibrated loop would be
    // capped at 65535 passes a millisecond, far below a millisecond on a current processor.
    pc::Registers r;
    r.ax = 0x8600;
    uint32_t us = uint32_t(ms) * 1000;
    r.cx = uint16_t(us >> 16);
    r.dx = uint16_t(us);
    pc::Intr(0x15, r);
}
