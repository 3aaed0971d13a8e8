#include "io/key_input.h"

#include "door/drop_file.h"
#include "io/output.h"

int16_t MinuteAllowance;
bool TwoMinuteWarned;

void KeyInputInit() {
    MinuteAllowance = 0;
    TwoMinuteWarned = false;
}

KeyCode WaitKey() {
    // The wait gives up the processor on every pass, so an idle door loads nothing. The
    // key sources (the local keyboard, the caller's port) and the call monitor's checks
    // join this loop with the key-input unit; until then no key ever arrives.
    for (;;) GiveTimeSlice();
}

KeyCode GetKey() {
    return WaitKey();
}

int16_t MinutesLeft() {
    ClockTime now = ReadClock();
    int elapsed = (now.hour * 60 + now.minute) - (StartTime.hour * 60 + StartTime.minute);
    if (elapsed < 0) elapsed += 24 * 60;  // the call has passed midnight
    return int16_t(MinuteAllowance - elapsed);
}
