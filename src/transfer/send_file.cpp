#include "transfer/send_file.h"

#include <array>
#include <string>

#include "comm/port_ops.h"
#include "console/status_bar.h"
#include "door/board_log.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/cpu.h"
#include "pc/crt.h"
#include "pc/pc.h"

ZmodemHandle CurrentSender = nullptr;
PStr TransferTitle;
int32_t LastBytesSent = 0;
double Throughput = 0;

namespace {

// 80 columns by 25 rows at two bytes a cell; rows below the 25th are neither saved nor restored.
constexpr uint16_t kScreenBytes = 4000;
constexpr int kBarWidth = 74;
constexpr uint8_t kShade = 0xB1, kBlock = 0xDB, kLine = 0xC4;

std::array<uint8_t, kScreenBytes> ScreenCopy{};

uint8_t Attribute(uint8_t foreground, uint8_t background) {
    // Colours above 15 ask for blinking, which is bit 7 of the attribute: foreground 30 on
    // background 1 gives 0x8E | 0x10 = 0x9E.
    uint8_t fg = foreground > 15 ? uint8_t((foreground & 15) | 0x80) : foreground;
    return uint8_t(fg | ((background & 7) << 4));
}

void UseColour(uint8_t foreground) {
    pc::TheCrt().SetTextAttr(Attribute(foreground, BarBackground));
}

pc::FarPtr TextScreen() {
    bool mono = pc::TheMemory().Bda(pc::bda::kVideoMode) == 7;
    return {uint16_t(mono ? 0xB000 : 0xB800), 0};
}

void SaveScreen() {
    pc::TheMemory().Read(TextScreen(), ScreenCopy.data(), kScreenBytes);
}

void RestoreScreen() {
    pc::TheMemory().Write(TextScreen(), ScreenCopy.data(), kScreenBytes);
}

std::string Repeat(uint8_t c, int n) {
    // A negative count gives an empty string, as happens in the frame when a title is longer than
    // 75 characters.
    return std::string(size_t(n > 0 ? n : 0), char(c));
}

void DrawTransferFrame(std::string_view title) {
    pc::Crt& crt = pc::TheCrt();
    UseColour(BarTextColour);
    std::string rows[9] = {
        " " + Repeat(kLine, 75 - int(title.size())) + "[" + std::string(title) + "]-",
        " FileName-:",
        " " + Repeat(kLine, 78),
        " Estimated-Time\xc4:       FileSize\xc4\xc4--:         Bytes   TroughPut\xc4\xc4--:      "
        "CPS",
        " Elapsed-Time\xc4--:       Transferred-:         Bytes   Efficiency\xc4--:      %",
        " Remaining-Time-:       Remaining\xc4--:         Bytes   Total-Errors-:      #",
        " \xda" + Repeat(kLine, 76) + "\xbf",
        " \xb3 " + Repeat(kShade, 74) + " \xb3",
        " \xc0" + Repeat(kLine, 76) + "\xd9",
    };
    crt.GotoXY(1, 1);
    for (const std::string& row : rows) {
        crt.ClrEol();
        crt.Write(row);
        crt.Write("\r\n");
    }
    crt.ClrEol();
    // The last row names the kit in the highlight colour. Its 81st character would wrap
    // onto the row below the window; it is not written.
    std::string last = " " + Repeat(kLine, 15) +
                       "[^ZEPHOR^ V2.67 Internal Z-Modem Transfer Window ]" + Repeat(kLine, 16) +
                       " ";
    bool high = false;
    int column = 1;
    for (char c : last) {
        if (c == '^') {
            high = !high;
            UseColour(high ? BarHighlightColour : BarTextColour);
            continue;
        }
        // The carets that switch the colour were skipped above and do not count as columns.
        if (column > crt.WindRight() - crt.WindLeft() + 1) break;
        crt.WriteChar(uint8_t(c));
        ++column;
    }
    // The highlight colour stays on for the figures written into the frame.
    UseColour(BarHighlightColour);
}

void WriteAt(int column, int row, std::string_view text) {
    pc::Crt& crt = pc::TheCrt();
    crt.GotoXY(column, row);
    crt.Write(text);
}

void ClearProgressBar() {
    UseColour(BarTextColour);
    WriteAt(4, 8, Repeat(kShade, kBarWidth));
    UseColour(BarHighlightColour);
}

void DrawProgressBar(double fraction, int width) {
    // The width is scaled through per cent and rounded down: a quarter of 74 cells is 18.5, drawn
    // as 18. Cells beyond n are not touched, so the bar can grow but not shrink.
    int n = int(fraction * 100 / (100.0 / width));
    if (n > width) n = width;
    if (n > 0) WriteAt(4, 8, Repeat(kBlock, n));
}

// A file of the batch that was left out is named in the board's log, with the reason: the
// sysop's window shows nothing of it.
void LogTransferEvent(ProtocolHandle h, uint8_t code) {
    if (code != transfer_log::kNotOpened) return;
    const TransferRecord& t = **h;
    std::string name(t.nameCut ? std::string_view(t.wholeName) : std::string_view(t.fileName));
    std::string why = t.nameCut ? "its name is longer than 79 characters"
                                : "it did not open: " + DosErrorText(PortStatus);
    BoardLog(name + " was not sent, " + why);
}

// After a session that failed, the caller's receiver may still be talking: headers that end
// in CR, its own abort, what it had on the way. None of that is a key. The caller's input is
// let go until the line has been quiet for a second, ten seconds at the most (a line that
// never goes quiet), or the caller is gone.
void DiscardReceiverLeftovers() {
    constexpr int32_t kQuietTicks = 18, kMostTicks = 182;
    EventTimer quiet, most;
    TimerStart(quiet, kQuietTicks);
    TimerStart(most, kMostTicks);
    while (!TimerExpired(quiet) && !TimerExpired(most)) {
        if (PortCharReady(CallerPort)) {
            PortFlushIn(CallerPort);
            TimerStart(quiet, kQuietTicks);
        }
        if (CarrierChecking && !PortCarrier(CallerPort)) break;
        GiveTimeSlice();
    }
    PortFlushIn(CallerPort);
}

}  // namespace

PStr FormatMinSec(int32_t seconds) {
    // The padding blank of a single digit is turned into a zero: 125 seconds gives "  2:05".
    std::string secs = TwoDigits(uint8_t(seconds % 60)).str();
    for (char& c : secs)
        if (c == ' ') c = '0';
    return IntToStr(seconds / 60, 3).str() + ":" + secs;
}

bool EscPressed() {
    pc::Registers r;
    // Function 01h looks for a key without waiting and sets the zero flag when there is none.
    // Function 00h would wait, so it is called once a key is known to be there, and it takes that
    // key out of the buffer.
    r.ax = 0x0100;
    pc::Intr(0x16, r);
    if (r.ZeroFlag()) return false;
    r = {};
    r.ax = 0x0000;
    pc::Intr(0x16, r);
    return r.al() == 0x1B;
}

bool TransferShouldStop() {
    if (EscPressed()) return true;
    return CarrierChecking && HaveCallerPort() && !PortCarrier(CallerPort);
}

void TransferWindow(ProtocolHandle h, bool starting, bool ending) {
    if (starting) {
        SaveLocalCursor();
        // The copy must be taken before the frame is drawn over the same cells.
        SaveScreen();
        CursorShape('N');
        DrawTransferFrame(TransferTitle);
        return;
    }
    if (ending) {
        RestoreScreen();
        RestoreLocalCursor();
        CursorShape(RememberedCursorLetter());
        return;
    }
    int32_t size = TransferFileSize(h);
    int32_t left = TransferBytesLeft(h);
    int32_t sent = TransferBytesSent(h);
    int32_t ticks = TransferElapsedTicks(h);
    UseColour(BarHighlightColour);
    // Padding to a fixed width wipes out the rest of a longer name from the file before.
    WriteAt(12, 2,
            PadRight(std::string(" ") + std::string(std::string_view(TransferDisplayName(h))), 68,
                     ' '));
    WriteAt(18, 4, FormatMinSec(TransferEstimateSecs(h, size)));
    WriteAt(18, 5, FormatMinSec(TicksToSecs(ticks)));
    WriteAt(18, 6, FormatMinSec(TransferEstimateSecs(h, left)));
    WriteAt(38, 4, IntToStr(size, 8));
    WriteAt(38, 5, IntToStr(sent, 8));
    WriteAt(38, 6, IntToStr(left, 8));
    // There are 18.2 ticks to a second, and bytes the receiver already had do not count: 40000
    // sent from offset 10000 in 364 ticks is 30000 / 20 = 1500 a second.
    Throughput = ticks > 0 ? (sent - TransferStartOffset(h)) / (ticks / 18.2) : 0;
    WriteAt(69, 4, IntToStr(int32_t(Throughput), 5));
    int32_t baud = (*h)->port ? (*h)->port->Baud : 0;
    // Ten bits on the line carry one byte, so 19200 baud can do 1920 a second, and 1824 is 95 per
    // cent.
    double efficiency = baud > 0 ? Throughput * 100 / (baud / 10.0) : 0;
    WriteAt(69, 5, RealToStr(efficiency, 5, 0));
    WriteAt(69, 6, IntToStr(TransferErrors(h), 5));
    // A count that is zero or has gone back means a new file or a repeat from an earlier place,
    // and the longer bar must go first.
    if (sent == 0 || sent < LastBytesSent) ClearProgressBar();
    LastBytesSent = sent;
    double fraction = size != 0 ? 1 - double(left) / size : 0;
    DrawProgressBar(fraction, kBarWidth);
}

bool SendFile(std::string_view name) {
    name = name.substr(0, 79);
    if (LocalMode || !HaveCallerPort()) return false;
    ZmodemCreate(CurrentSender, CallerPort, TransferOptions);
    if (PortStatus != 0) return false;
    TransferTitle = "DownLoading";
    // ESC is the sysop's stop while the file goes; afterwards the port's own check comes
    // back, so that later waits on the port do not eat the sysop's keys.
    PortAbortCheck previous = CallerPort->AbortCheck;
    PortSetAbortCheck(CallerPort, TransferShouldStop);
    SetStatusHook(AsProtocol(CurrentSender), TransferWindow);
    SetFileMask(AsProtocol(CurrentSender), name);
    (*AsProtocol(CurrentSender))->LogHook = LogTransferEvent;
    // A send may take longer than the caller's inactivity limit, the caller's receiver busy
    // all along: its start and its end count as the caller's activity, so the wait that the
    // sysop's key came from does not time the caller out as soon as it goes on.
    CallerActive();
    ZmodemSendFiles(CurrentSender);
    uint16_t kept = PortStatus;
    ZmodemDestroy(CurrentSender);
    if (kept != 0) DiscardReceiverLeftovers();
    CallerActive();
    PortSetAbortCheck(CallerPort, previous);
    PortStatus = kept;
    return kept == 0;
}

// Forgets the session pointer without destroying it, so this belongs outside a running transfer.
void SendFileInit() {
    CurrentSender = nullptr;
    TransferTitle = "";
    LastBytesSent = 0;
    Throughput = 0;
}
