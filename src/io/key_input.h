// Key input and the call monitor: the monitored wait for a key from either side, and the
// caller's time bookkeeping.
#pragma once

#include <cstdint>

#include "comm/timer.h"

using KeyCode = uint8_t;

inline constexpr KeyCode kKeyUp = 200, kKeyDown = 208, kKeyLeft = 203, kKeyRight = 205;
inline constexpr KeyCode kKeyHome = 199, kKeyEnd = 207, kKeyEnter = 13, kKeyEsc = 27;

extern uint16_t InactivityLimit;    // seconds without a key before the door hangs up
extern uint16_t InactivityWarning;  // seconds without a key before the warning
extern EventTimer InactivityTimer;
extern bool InactivityWarned;  // the warning was shown in this wait
extern bool TwoMinuteWarned;   // once per call
extern bool RemoteKeyFlag;     // the last key came from the caller
extern bool SysopKeysOff;
// Minutes left at StartTime; the sysop's time keys change it.
extern int16_t MinuteAllowance;

// One key from either side, while the call is watched; may end the program.
KeyCode WaitKey();
// The caller did something that is not a key (a transfer started or ended): the inactivity
// count of the current wait starts again, and its warning may come again.
void CallerActive();
// WaitKey, with the caller's cursor sequences turned into key codes; empties the local
// keyboard buffer after every key.
KeyCode GetKey();
// One local key; extended keys become 128 plus the scan code (and the like).
KeyCode ReadLocalKey();
// The key code of a local extended key's scan code.
KeyCode ExtendedKeyCode(uint8_t scan);
bool KeyWaiting();
// How long GetKey waits after a caller's ESC for the rest of a cursor sequence.
uint16_t EscapeWaitMs();
// Empties the BIOS keyboard buffer (head := tail, interrupts off).
void EmptyKeyboardBuffer();
// Minutes left for the call: the allowance less the clock minutes since StartTime.
int16_t MinutesLeft();
// Hangs the caller up (remote) and ends the program with level 0.
[[noreturn]] void HangUpAndEnd();

void KeyInputInit();
