#include "io/output.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "comm/port_ops.h"
#include "console/ansi_emulator.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "io/key_input.h"
#include "io/macros.h"
#include "pc/cpu.h"
#include "pc/pc.h"

bool BarCodesOn;
bool TextMacrosOn;
bool ColourCodesOn;

namespace {

char CursorLetter;
// Maps a PC colour number to its ANSI digit; the two orders swap red and blue, so 1 gives 4 and 4
// gives 1.
constexpr char kColourDigits[] = "04261537";

PStr Expand(std::string_view text) {
    PStr s(text);
    if (BarCodesOn && s.find('|') != std::string_view::npos) s = ExpandBarCodes(s);
    // Macros first, so that a macro's value may carry "@" colour codes (but no bar codes).
    if (TextMacrosOn && s.find('@') != std::string_view::npos) ExpandMacros(s);
    if (ColourCodesOn && s.find('@') != std::string_view::npos) ExpandColourCodes(s);
    return s;
}

// Nothing in the text to expand: it goes out as it is, without a copy.
bool Plain(std::string_view text) {
    // These tests must cover every lead character that Expand acts on; a code missing here would
    // go out unexpanded from SendText.
    bool at_codes = TextMacrosOn || ColourCodesOn;
    for (char c : text)
        if ((c == '|' && BarCodesOn) || (c == '@' && at_codes)) return false;
    return true;
}

// Expects text already expanded. Each side gets the same characters, except that LocalWrite may
// leave out the bells.
void Send(std::string_view s) {
    LocalWrite(s);
    if (!HaveCallerPort()) return;
    for (char c : s) SendChar(c);
}

}  // namespace

void OutputInit() {
    BarCodesOn = true;
    TextMacrosOn = true;
    ColourCodesOn = true;
    CursorLetter = 'U';
}

void SendText(std::string_view text) {
    // Carrier first: a lost caller sees nothing more and the sysop nothing of this text.
    CheckCarrier();
    // The cut comes before the expansion and is silent, so a longer text has to be sent in pieces.
    text = text.substr(0, 255);
    if (Plain(text)) return Send(text);
    Send(Expand(text));
}

void SendLine(std::string_view text) {
    CheckCarrier();
    PStr s = Expand(text.substr(0, 255));
    s += "\r\n";
    Send(s);
}

void SendNewLine() {
    SendText("\r\n");
}
void ClearScreen() {
    SendText("\x1b[2J");
}

// The sequence takes the row first: GotoXY(10, 5) sends "\e[5;10H".
void GotoXY(uint8_t column, uint8_t row) {
    SendText("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void SaveCursor() {
    SendText("\x1b[s");
}
void RestoreCursor() {
    SendText("\x1b[u");
}

void SetColour(uint8_t colour) {
    if (AnsiMode) SendText(AnsiColour(colour) + "m");
}

void SetColourPair(uint8_t foreground, uint8_t background) {
    if (!AnsiMode) return;
    // The colours are written as bar codes, so these must be on for this one call even if the door
    // has switched them off.
    bool saved = BarCodesOn;
    BarCodesOn = true;
    // The foreground goes first because its sequence starts with a reset that would undo the
    // background. (14, 1) becomes "|14|41", which expands to "\e[0;1;33m" and "\e[44m".
    SendText("|" + TwoDigits(foreground).str() + "|" + TwoDigits(uint8_t(background + 40)).str());
    BarCodesOn = saved;
}

// Returns the sequence without its closing "m", so a background can be joined on. 12 gives
// "\e[0;1;31"; from 128 up, "5;" for blinking takes the place of the "0;" reset.
PStr AnsiColour(uint8_t colour) {
    PStr s("\x1b[");
    int value = colour;
    if (value < 128) {
        s += "0;";
    } else {
        s += "5;";
        value -= 128;
    }
    if (value > 7) {
        s += "1;";
        value -= 8;
    }
    // Numbers outside 0..15 and 128..143 would index past the eight digits; they wrap.
    s += '3';
    s += kColourDigits[value & 7];
    return s;
}

// With continuation the result extends an open AnsiColour sequence: 12 on 1 gives "\e[0;1;31;44",
// still without its "m".
PStr AnsiBackground(uint8_t colour, bool continuation) {
    PStr s(continuation ? ";4" : "\x1b[4");
    s += kColourDigits[colour & 7];
    return s;
}

PStr ExpandBarCodes(std::string_view text) {
    PStr out;
    size_t i = 0;
    while (i < text.size()) {
        size_t bar = text.find('|', i);
        if (bar == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, bar - i);
        // A code is a bar and two digits from 00 to 59; "|60" or a bar too near the end stays as
        // text.
        bool code = bar + 2 < text.size() && text[bar + 1] >= '0' && text[bar + 1] <= '5' &&
                    std::isdigit(uint8_t(text[bar + 2]));
        if (!code) {
            out += '|';
            // Only the bar is passed over, so in "||07" the second bar still starts a code.
            i = bar + 1;
            continue;
        }
        int n = (text[bar + 1] - '0') * 10 + (text[bar + 2] - '0');
        // Steps over the code before looking at AnsiMode, so callers without ANSI never see the
        // digits. Numbers with no case below, such as 16 or 50, vanish too.
        i = bar + 3;
        if (!AnsiMode) continue;
        if (n <= 15)
            out += AnsiColour(uint8_t(n)) + "m";
        else if (n >= 20 && n <= 35)
            out += AnsiColour(uint8_t(n + 108)) + "m";
        else if (n >= 40 && n <= 47)
            out += AnsiBackground(uint8_t(n - 40), false) + "m";
        else if (n >= 51 && n <= 54)
            out += Config.ColourString(n - 50);
    }
    return out;
}

void LocalWrite(std::string_view text) {
    if (!QuietMode) {
        AnsiWrite(text);
        return;
    }
    // Quiet mode drops the bells on the local side only; Send gives the caller the unfiltered
    // text.
    std::string quiet;
    quiet.reserve(text.size());
    for (char c : text)
        if (c != '\a') quiet.push_back(c);
    AnsiWrite(quiet);
}

void GiveTimeSlice() {
    pc::Registers r;
    r.ax = 0x1000;
    pc::Intr(0x15, r);
    // Cleared so that nothing the first interrupt returned is passed to the second; both are
    // issued on every call.
    r = {};
    r.ax = 0x1680;
    pc::Intr(0x2F, r);
}

void SendChar(char c) {
    // A full transmit ring never fails: the character waits, giving the processor away, until
    // there is room. The room is asked for only when the put was refused: on a FOSSIL each
    // question is a call of its own.
    PortPutChar(CallerPort, uint8_t(c));
    // Only a full buffer is worth another try; any other status ends the loop and the character is
    // not sent again. The remainder strips what is added to the plain error code.
    while (PortStatus != 0 && PortStatus % port_status::kReported == port_status::kBufferFull) {
        while (!PortTransmitReady(CallerPort)) GiveTimeSlice();
        PortPutChar(CallerPort, uint8_t(c));
    }
}

void FlushInput() {
    EmptyKeyboardBuffer();
    if (HaveCallerPort()) PortFlushIn(CallerPort);
}

void FlushOutput() {
    if (HaveCallerPort()) PortFlushOut(CallerPort);
}

void FlushBoth() {
    FlushOutput();
    FlushInput();
}

void CursorShape(char letter) {
    char l = char(std::toupper(uint8_t(letter)));
    uint8_t start, end;
    switch (l) {
        case 'B':
            start = 0, end = 7;
            break;
        case 'U':
            start = 6, end = 7;
            break;
        case 'H':
            start = 4, end = 7;
            break;
        case 'N':
            // Bit 5 of the start line hides the cursor.
            start = 0x20, end = 0;
            break;
        default:
            // An unknown letter changes neither the cursor nor the remembered shape.
            return;
    }
    pc::Registers r;
    r.ax = 0x0100;
    r.set_ch(start);
    r.set_cl(end);
    pc::Intr(0x10, r);
    // Hiding is not remembered, so passing RememberedCursorLetter() back to CursorShape restores
    // the last visible shape.
    if (l != 'N') CursorLetter = letter;
}

char RememberedCursorLetter() {
    return CursorLetter;
}

PStr IntToStr(int32_t value, int width) {
    std::string s = std::to_string(value);
    // Pads on the left and never cuts: -42 in width 5 gives "  -42". The size is compared as an
    // int, so a negative width adds nothing.
    if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), ' ');
    return s;
}

PStr RealToStr(double value, int width, int decimals) {
    width = std::clamp(width, 0, 255);
    decimals = std::clamp(decimals, 0, 60);
    // Measures first, since a large double can need over 300 digits whatever the width.
    int n = std::snprintf(nullptr, 0, "%*.*f", width, decimals, value);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, "%*.*f", width, decimals, value);
    return s;
}

// The result has exactly width characters; a longer text loses its end.
PStr PadRight(std::string_view text, int width, char fill) {
    if (width <= 0) return "";
    std::string s(size_t(width), fill);
    s.replace(0, std::min(text.size(), size_t(width)), text.substr(0, size_t(width)));
    return s;
}

// An odd fill character goes to the right: "ABC" in 6 with dots is ".ABC..". A longer text keeps
// its middle: "ABCDEF" in 3 is "BCD".
PStr PadCentre(std::string_view text, int width, char fill) {
    if (width <= 0) return "";
    std::string s(size_t(width), fill);
    auto w = size_t(width);
    if (text.size() > w)
        s = std::string(text.substr((text.size() - w) / 2, w));
    else
        s.replace((w - text.size()) / 2, text.size(), text);
    return s;
}

// A minimum of two digits, not a limit: 7 gives "07", but 100 and above keep three.
PStr TwoDigits(uint8_t value) {
    std::string s = std::to_string(value);
    if (s.size() == 1) s.insert(0, 1, '0');
    return s;
}
