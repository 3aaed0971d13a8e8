#include "console/hot_keys.h"

#include <string>

#include "console/ansi_emulator.h"
#include "console/status_bar.h"
#include "door/board_log.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/kit.h"
#include "io/display_file.h"
#include "io/output.h"
#include "launch/environment.h"
#include "pc/cpu.h"
#include "pc/crt.h"
#include "pc/pc.h"
#include "pc/runtime.h"
#include "transfer/send_file.h"

namespace {

constexpr uint8_t kDiamond = 0x04;
constexpr uint8_t kVipMarkColour = 0x8A;   // blinking light green
constexpr uint8_t kKillMarkColour = 0x8C;  // blinking light red

bool ShiftHeld() {
    return (pc::TheMemory().Bda(pc::bda::kKeyFlags) & 0x03) != 0;
}

bool OnPage(int page) {
    return BarVisible && BarPage == page;
}

void Mark(bool set, uint8_t colour, int column, int row) {
    if (set)
        BarMark(colour, BarBackground, column, row, std::string(1, char(kDiamond)));
    else
        BarMark(BarTextColour, BarBackground, column, row, " ");
}

void ToggleVip() {
    Session.SetVipFlag(!Session.VipFlag());
    if (OnPage(1)) Mark(Session.VipFlag(), kVipMarkColour, 78, 1);
    SysopBeep();
}

// Two seconds of sweep, a note a millisecond: up as the mark goes, down as it comes.
void ToggleKill() {
    pc::Crt& crt = pc::TheCrt();
    bool was = Session.KillFlag();
    Session.SetKillFlag(!was);
    for (int step = 0; step <= 2000; ++step) {
        crt.Sound(unsigned(was ? 2000 + step : 4000 - step));
        DelayMs(1);
    }
    crt.NoSound();
    if (OnPage(2)) Mark(Session.KillFlag(), kKillMarkColour, 62, 2);
}

// Taken down, a level below 0 wraps round to above 255 in 16 bits and so becomes 0, as does
// any level above 260. Taken up, it does not wrap: 65535 and 5 are 255, not 4.
void ChangeLevel(int delta) {
    int raised = Session.SecurityLevel() + delta;
    auto level = uint16_t(delta > 0 ? (raised > 255 ? 255 : raised) : uint16_t(raised));
    if (level > 255) level = 0;
    Session.SetSecurityLevel(level);
    if (OnPage(2)) BarMark(BarHighlightColour, BarBackground, 7, 1, IntToStr(level, 3).view());
    SysopBeep();
}

// Counted without 16-bit wrap, so that a minute added to the most a drop file can give is
// 999 minutes, not a call with none left.
void ChangeMinutes(int delta) {
    int minutes = MinuteAllowance + delta;
    if (minutes > 999) minutes = 999;
    if (minutes < 0) minutes = 0;
    MinuteAllowance = int16_t(minutes);
    if (OnPage(2))
        BarMark(BarHighlightColour, BarBackground, 7, 2, IntToStr(MinutesLeft(), 3).view());
    SysopBeep();
}

[[noreturn]] void ThrowOut() {
    SetColourPair(15, 0);
    ClearScreen();
    SendLine("\a");
    SendLine("The Sysop is throwing you out of the door!");
    SendLine("Standby as control returns to " + Config.BoardName().str());
    for (int n = 5; n >= 1; --n) {
        SendText(IntToStr(n, 1) + " ");
        DelayMs(200);
    }
    SendText("Poff!");
    BoardLog("the sysop threw the caller out (Alt-Q, level 1)");
    // The line stays up: the board takes the caller back.
    pc::rt::Halt(1);
}

void SendGarbage() {
    // The generator starts at the same seed on every run; the first garbage seeds it.
    if (pc::rt::RandSeed() == 0) pc::rt::Randomize();
    int count = 8 + pc::rt::Random(15);
    for (int i = 0; i < count; ++i) {
        char c = char(33 + pc::rt::Random(222));
        SendText(std::string_view(&c, 1));
    }
}

void TypeFile() {
    PStr name = AskFileName("[ ^Enter path + filename to display or Esc to quit^ ]");
    if (name.empty() || !FileExists(name)) return;
    SendNewLine();
    ShowFile(name, true);
}

void SendFileKey() {
    PStr name = AskFileName("[ ^Enter path & filename of the file to send, Esc=Quit ^]");
    if (name.empty() || !FileExists(name)) return;
    SendFile(name);  // how it went is the transfer window's to show
}

void DosShell() {
    SendText("SysOp has left the building...");
    // Kept in the copy of the environment, so later children see it too.
    EnvSet(std::string("PROMPT=Type \"EXIT\" to return to ") + kKitName + " Version " +
           kKitVersion + "$_$p$g");
    RunChild("");
    FlushBoth();
    SendText("Thnx for waiting.");
}

[[noreturn]] void LockOut() {
    Session.SetSecurityLevel(0);
    ShowFile(Config.TextFileDir() + "LOCKOUT", false);
    BoardLog("the sysop locked the caller out (Alt-L): security level 0, hung up (level 0)");
    HangUpAndEnd();
}

}  // namespace

void SysopBeep() {
    pc::Crt& crt = pc::TheCrt();
    crt.Sound(200);
    DelayMs(5);
    crt.NoSound();
}

void SysopChat(KeyCode& key) {
    ShowFile(Config.TextFileDir() + "CHATSTART", false);
    do {
        key = GetKey();
        if (key == 8) SendText("\x1b[1D ");
        if (key == kKeyEnter) SendNewLine();
        PStr echo = RemoteKeyFlag ? Config.ChatRemoteColour() : Config.ChatLocalColour();
        echo += char(key);
        SendText(echo);
    } while (key != kKeyEsc);
    ShowFile(Config.TextFileDir() + "CHATEND", false);
}

PStr AskFileName(std::string_view title) {
    constexpr size_t kMaxName = 76;
    BarDraw(" " + PadCentre(title, 80, '\xC4').str(), " [^" + std::string(kMaxName, '\xFA') + "^]");
    pc::Crt& crt = pc::TheCrt();
    SaveLocalCursor();
    crt.SetTextAttr(BarAttribute(BarHighlightColour, BarBackground));
    BarPlaceCursor(3, 2);
    std::string text;
    for (;;) {
        // The character byte of the key: an extended key (0 there) types nothing, where its
        // scan code would type a letter.
        pc::Registers r;
        r.ax = 0x0000;
        pc::Intr(0x16, r);
        uint8_t c = r.al();
        if (c >= 32 && c <= 154) {
            if (text.size() < kMaxName) {
                text += char(c);
                crt.WriteChar(c);
            }
        } else if (c == 8) {
            if (!text.empty()) {
                text.pop_back();
                crt.Write("\b\xFA\b");
            }
        } else if (c == kKeyEsc) {
            text.clear();
            break;
        } else if (c == kKeyEnter) {
            break;
        }
    }
    RestoreLocalCursor();
    BarShowPage(BarPage);
    return PStr(text);
}

bool HandleSysopKey(KeyCode& key) {
    if (key >= kKeyF1 && key <= kKeyF10) {
        BarShowPage(key - kKeyF1 + 1);
        return true;
    }
    switch (key) {
        case kKeyIns:
        case kKeyDel:
        case kKeyHome:
        case kKeyEnd:
        case kKeyPgUp:
        case kKeyPgDn:
        case kKeyUp:
        case kKeyDown:
        case kKeyRight:
        case kKeyLeft:
            // Without Shift these are the door's own keys (the menu's marker moves with them).
            if (!ShiftHeld()) return false;
            break;
        default:
            break;
    }
    switch (key) {
        case kKeyIns:
            ToggleVip();
            return true;
        case kKeyDel:
            ToggleKill();
            return true;
        case kKeyHome:
            SendText("\a");
            return true;
        case kKeyEnd:
            ToggleScreenLines();
            return true;
        case kKeyPgUp:
            ChangeLevel(5);
            return true;
        case kKeyPgDn:
            ChangeLevel(-5);
            return true;
        case kKeyUp:
            ChangeMinutes(1);
            return true;
        case kKeyDown:
            ChangeMinutes(-1);
            return true;
        case kKeyRight:
            ChangeMinutes(5);
            return true;
        case kKeyLeft:
            ChangeMinutes(-5);
            return true;
        case kKeyAltC:
            SysopChat(key);
            return true;
        case kKeyAltQ:
            ThrowOut();
        case kKeyAltH:
            BoardLog("the sysop hung up (Alt-H, level 0)");
            HangUpAndEnd();
        case kKeyAltG:
            SendGarbage();
            return true;
        case kKeyAltT:
            TypeFile();
            return true;
        case kKeyAltS:
            ClearScreen();
            return true;
        case kKeyAltJ:
            DosShell();
            return true;
        case kKeyAltZ:
            // The door gets the key as well once the send is over.
            SendFileKey();
            return false;
        case kKeyAltL:
            LockOut();
        default:
            return false;
    }
}
