// The timer unit: time in BIOS ticks (about 18.2 a second), with the count's reset at
// midnight, conversions to seconds, and waits.
#pragma once

#include <cstdint>

// The BIOS count runs from 0 to TicksPerDay - 1 and starts again at midnight.
inline constexpr int32_t TicksPerDay = 1573040;

// A start and an expiry tick. Plain values: the owner starts and tests them, nothing is
// registered anywhere.
struct EventTimer {
    int32_t StartTick = 0;
    int32_t ExpireTick = 0;  // may lie beyond TicksPerDay when the timer runs over midnight
};

// The BIOS tick count at 0040:006C. It reads memory only: the count moves when the PC is
// called (a safe point), so a loop that polls it must call into the PC on every pass.
int32_t TickCount();

// 1675/92 (about 18.2) ticks a second; ticks become seconds to the nearest second, seconds
// become ticks truncated.
int32_t TicksToSecs(int32_t ticks);
int32_t SecsToTicks(int32_t secs);

// Longer timers are cut to one day. A timer of 0 ticks expires at the next tick. Because
// the count only says where in the day it is, a timer of TicksPerDay - 1 ticks or more never
// expires.
void TimerStart(EventTimer& t, int32_t ticks);
void TimerStartSecs(EventTimer& t, int32_t secs);
bool TimerExpired(const EventTimer& t);
int32_t TimerElapsedTicks(const EventTimer& t);
int32_t TimerElapsedSecs(const EventTimer& t);

// Waits the given ticks, giving the processor back to the host while it waits.
void DelayTicks(int32_t ticks);
// Waits real milliseconds on the host's clock, through the BIOS wait service.
//
// There is no LoopsPerMs and no calibration at start: a busy loop counted out per
// millisecond measures nothing on the host (and 65535 passes, the most the count can hold,
// are far less than a millisecond on a current processor), and measuring it would cost a
// whole tick of start-up.
void DelayMs(uint16_t ms);

// The unit's start: points the tick reader at the BIOS data area.
void TimerInit();
