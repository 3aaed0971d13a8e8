// Key input and the call monitor: the monitored wait for a key from either side, and the
// caller's time bookkeeping.
#pragma once

#include <cstdint>

using KeyCode = uint8_t;

// Minutes left at StartTime; the sysop's time keys change it.
extern int16_t MinuteAllowance;
extern bool TwoMinuteWarned;

KeyCode WaitKey();
KeyCode GetKey();
// Minutes left for the call: the allowance less the clock minutes since StartTime.
int16_t MinutesLeft();

void KeyInputInit();
