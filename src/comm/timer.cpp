#include "comm/timer.h"

#include <algorithm>
#include <limits>

#include "pc/cpu.h"
#include "pc/memory.h"
#include "pc/pc.h"

namespace {

constexpr pc::FarPtr kBiosTickCount{pc::bda::kSegment, pc::bda::kTickCount};

// Where the tick count is read. It points at the BIOS data area before the unit has started
// too, so that a timer used that early still measures time.
pc::FarPtr TickPtr = kBiosTickCount;

// Clamped instead of wrapped: a product beyond 32 bits would otherwise turn a long wait into
// a negative one.
int32_t ToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

}  // namespace

void TimerInit() {
    TickPtr = kBiosTickCount;
}

int32_t TickCount() {
    return int32_t(pc::TheMemory().Dword(TickPtr));
}

int32_t TicksToSecs(int32_t ticks) {
    return ToInt32((int64_t(ticks) + 9) * 92 / 1675);
}

int32_t SecsToTicks(int32_t secs) {
    return ToInt32(int64_t(secs) * 1675 / 92);
}

void TimerStart(EventTimer& t, int32_t ticks) {
    if (ticks > TicksPerDay) ticks = TicksPerDay;
    t.StartTick = TickCount();
    t.ExpireTick = ToInt32(int64_t(t.StartTick) + ticks);
}

void TimerStartSecs(EventTimer& t, int32_t secs) {
    TimerStart(t, SecsToTicks(secs));
}

bool TimerExpired(const EventTimer& t) {
    int64_t now = TickCount();
    if (now > t.ExpireTick) return true;
    // A count below the start means midnight has passed: the count is a day behind.
    if (now < t.StartTick) return now + TicksPerDay > t.ExpireTick;
    return false;
}

int32_t TimerElapsedTicks(const EventTimer& t) {
    int64_t now = TickCount();
    return ToInt32(now >= t.StartTick ? now - t.StartTick : now + (TicksPerDay - t.StartTick));
}

int32_t TimerElapsedSecs(const EventTimer& t) {
    return TicksToSecs(TimerElapsedTicks(t));
}

void DelayTicks(int32_t ticks) {
    if (ticks <= 0) return;
    EventTimer t;
    TimerStart(t, ticks);
    // The count moves only when the PC is called, and a wait should leave the processor to
    // the host: each pass releases the time slice, which returns at the next tick (or
    // sooner, when a host source has something).
    while (!TimerExpired(t)) {
        pc::Registers r;
        r.ax = 0x1680;
        pc::Intr(0x2F, r);
    }
}

void DelayMs(uint16_t ms) {
    if (ms == 0) return;
    uint32_t us = uint32_t(ms) * 1000;
    pc::Registers r;
    r.set_ah(0x86);
    r.cx = uint16_t(us >> 16);
    r.dx = uint16_t(us);
    pc::Intr(0x15, r);
}
