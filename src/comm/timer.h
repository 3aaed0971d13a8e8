// The timer unit: time in BIOS ticks (about 18.2 a second), with the count's reset at
// midnight, conversions to seconds, and waits.
#pragma once

#include <cstdint>

inline constexpr int32_t TicksPerDay = 1573040;

struct EventTimer {
    int32_t StartTick = 0;
    int32_t ExpireTick = 0;  // may lie beyond TicksPerDay when the timer runs over midnight
};

// The BIOS tick count at 0040:006C.
int32_t TickCount();
int32_t TicksToSecs(int32_t ticks);
int32_t SecsToTicks(int32_t secs);
void TimerStart(EventTimer& t, int32_t ticks);
void TimerStartSecs(EventTimer& t, int32_t secs);
bool TimerExpired(const EventTimer& t);
int32_t TimerElapsedTicks(const EventTimer& t);
int32_t TimerElapsedSecs(const EventTimer& t);
void DelayTicks(int32_t ticks);
void DelayMs(uint16_t ms);

void TimerInit();
