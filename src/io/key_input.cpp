#include "io/key_input.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "comm/port_ops.h"
#include "console/hot_keys.h"
#include "door/board_log.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/kit.h"
#include "io/display_file.h"
#include "io/macros.h"
#include "io/output.h"
#include "pc/cpu.h"
#include "pc/pc.h"
#include "pc/runtime.h"

uint16_t InactivityLimit;
uint16_t InactivityWarning;
EventTimer InactivityTimer;
bool InactivityWarned;
bool TwoMinuteWarned;
bool RemoteKeyFlag;
bool SysopKeysOff;
int16_t MinuteAllowance;

namespace {

// A warning on the line above the cursor, from the cursor's column, with two bells; the
// cursor goes back to where it was and the warning stays.
void ShowWarning(const std::string& message) {
    SendText("\x1b[1A");
    SendText("\a\a");
    SendText(message + "\x1b[1B\x1b[" + std::to_string(message.size()) + "D");
}

bool LocalKeyWaiting() {
    pc::Registers r;
    r.ax = 0x0100;
    pc::Intr(0x16, r);
    return !r.ZeroFlag();
}

}  // namespace

void KeyInputInit() {
    InactivityLimit = 180;
    InactivityWarning = 120;
    InactivityTimer = {};
    InactivityWarned = false;
    TwoMinuteWarned = false;
    RemoteKeyFlag = false;
    SysopKeysOff = false;
    MinuteAllowance = 0;
}

KeyCode ExtendedKeyCode(uint8_t s) {
    if ((s >= 15 && s <= 25) || (s >= 30 && s <= 38) || (s >= 44 && s <= 50) ||
        (s >= 59 && s <= 68) || (s >= 71 && s <= 73) || s == 75 || s == 77 || (s >= 79 && s <= 127))
        return KeyCode(128 + s);
    if (s >= 128 && s <= 140) return KeyCode(s + 6);
    return s;
}

KeyCode ReadLocalKey() {
    pc::Registers r;
    r.ax = 0x0000;
    pc::Intr(0x16, r);
    if (r.al() != 0) return r.al();
    return ExtendedKeyCode(r.ah());
}

bool KeyWaiting() {
    return LocalKeyWaiting() || (HaveCallerPort() && PortCharReady(CallerPort));
}

uint16_t EscapeWaitMs() {
    // Long enough for two more characters at the caller's speed (ten bits each), and never
    // less than 50 ms: a cursor key's "[" from a slow modem line takes milliseconds to come,
    // where a count of polls is over in microseconds.
    int32_t baud = Session.BaudRate();
    int32_t two_chars = baud > 0 ? 20000 / baud + 1 : 0;
    return uint16_t(two_chars > 50 ? (two_chars > 2000 ? 2000 : two_chars) : 50);
}

void EmptyKeyboardBuffer() {
    bool enabled = pc::DisableInterrupts();
    pc::Memory& mem = pc::TheMemory();
    mem.SetBdaWord(pc::bda::kKeyHead, mem.BdaWord(pc::bda::kKeyTail));
    pc::RestoreInterrupts(enabled);
}

void CallerActive() {
    TimerStartSecs(InactivityTimer, InactivityLimit);
    InactivityWarned = false;
}

KeyCode WaitKey() {
    for (;;) {
        KeyCode key = 0;
        RemoteKeyFlag = true;
        CallerActive();
        bool restart = false;
        while (!restart) {
            CheckCarrier();
            if (LocalKeyWaiting()) {
                key = ReadLocalKey();
                RemoteKeyFlag = false;
                if (!SysopKeysOff && HandleSysopKey(key)) {
                    restart = true;
                    continue;
                }
            } else if (HaveCallerPort() && PortCharReady(CallerPort)) {
                while (!PortTransmitReady(CallerPort)) GiveTimeSlice();
                uint8_t c = 0;
                PortGetChar(CallerPort, c);
                // A receive error empties the ring; the character, if any, still counts.
                if (PortStatus != 0) PortFlushIn(CallerPort);
                key = c;
            }
            GiveTimeSlice();

            int32_t idle = TimerElapsedSecs(InactivityTimer);
            if (idle >= InactivityWarning && !InactivityWarned) {
                InactivityWarned = true;
                ShowWarning("Warning: Inactivity timeout in " +
                            std::to_string(InactivityLimit - InactivityWarning) + " sec.");
            }
            if (TimeLimitActive) {
                int16_t left = MinutesLeft();
                if (left == 2 && !TwoMinuteWarned) {
                    TwoMinuteWarned = true;
                    ShowWarning("Warning: Less then 2 minutes remaining for this call.");
                } else if (left <= 0) {
                    // Below zero too: the minute may have passed while the door was busy
                    // elsewhere, or the board gave a call no time at all.
                    SetColourPair(7, 0);
                    SendNewLine();
                    SendText("Your time limit has expired, please call back tomorrow.");
                    BoardLog("the call's time limit has expired (" + std::to_string(left) +
                             " minutes left): hung up (level 0)");
                    HangUpAndEnd();
                }
            }
            if (idle >= InactivityLimit) {
                ShowFile(Config.TextFileDir() + "TIMEOUT", false);
                SendNewLine();
                BarCodesOn = true;
                SendText(std::string("|07") + kKitName + ": Inactivity occured at " +
                         FormatTime('E').str());
                SendText(" on " + FormatDate('L').str() + ".");
                BoardLog("no key for " + std::to_string(idle) +
                         " seconds: the TIMEOUT screen, then hung up (level 0)");
                HangUpAndEnd();
            }
            if (key != 0) return key;
        }
    }
}

KeyCode GetKey() {
    KeyCode key = WaitKey();
    if (!RemoteKeyFlag) {
        EmptyKeyboardBuffer();
        return key;
    }
    if (key == kKeyEsc) {
        for (uint16_t ms = EscapeWaitMs(); ms > 0 && !KeyWaiting(); --ms) DelayMs(1);
        if (KeyWaiting()) {
            key = WaitKey();
            if (key == '[') {
                key = KeyCode(std::toupper(WaitKey()));
                switch (key) {
                    case 'A':
                        return kKeyUp;
                    case 'B':
                        return kKeyDown;
                    case 'C':
                        return kKeyRight;
                    case 'D':
                        return kKeyLeft;
                    case 'H':
                        return kKeyHome;
                    case 'K':
                        return kKeyEnd;
                    default:
                        break;  // any other letter is the key; the ESC "[" is dropped
                }
            }
        }
    }
    EmptyKeyboardBuffer();
    return key;
}

int16_t MinutesLeft() {
    ClockTime now = ReadClock();
    int elapsed = (now.hour * 60 + now.minute) - (StartTime.hour * 60 + StartTime.minute);
    if (elapsed < 0) elapsed += 24 * 60;  // the call has passed midnight
    // The count stops at the end of its range: a board's -32768 less a minute is still a
    // call with no time left, not one with 32767 minutes to go.
    return int16_t(std::clamp<int>(MinuteAllowance - elapsed, INT16_MIN, INT16_MAX));
}

void HangUpAndEnd() {
    if (HaveCallerPort() && CallerModem) {
        // The last text (a lockout screen, the time-out's message) reaches the caller before
        // the line drops; a line that takes nothing for ten seconds loses the rest.
        constexpr uint16_t kDrainTicks = 182;
        if (PortCarrier(CallerPort)) {
            EventTimer t;
            TimerStart(t, kDrainTicks);
            PortDrainOut(CallerPort, kDrainTicks);
            while (PortStatus == 0 && !PortTransmitterEmpty(CallerPort) && !TimerExpired(t))
                GiveTimeSlice();
        }
        ModemHangUp(CallerModem, 0, true);
    }
    pc::rt::Halt(0);
}
