#include "modem/modem.h"

#include <cctype>
#include <new>
#include <string>

#include "comm/port_ops.h"
#include "comm/timer.h"
#include "pc/cpu.h"
#include "pc/pc.h"

namespace {

using namespace port_status;

// Appends bytes to a zero-filled array. Byte does not check the room, so the entries must fit N:
// the commands take 85 of 110 bytes, the responses 80 of 120, the codes 48 of 60.
template <size_t N>
struct Table {
    std::array<uint8_t, N> bytes{};
    size_t at = 0;
    constexpr void Byte(uint8_t b) { bytes[at++] = b; }
    constexpr void Text(std::string_view s) {
        for (char c : s) Byte(uint8_t(c));
    }
};

constexpr std::array<uint8_t, 110> BuildCommands() {
    struct Entry {
        uint8_t code;
        std::string_view text;
        uint8_t flags;
    };
    // Flag bit 0 puts the prefix in front, bit 1 adds the terminator and bit 2 selects the long
    // timeout. "S" can stand under both 11 and 12 because the lookup goes by code, not text.
    constexpr Entry entries[] = {
        {1, "A", 0x07},  {2, "A/", 0x00}, {3, "C", 0x03},   {4, "D", 0x0F},   {5, "E", 0x03},
        {6, "F", 0x03},  {7, "H", 0x03},  {8, "M", 0x03},   {9, "O", 0x03},   {10, "Q", 0x03},
        {11, "S", 0x03}, {12, "S", 0x03}, {13, "P", 0x03},  {14, "V", 0x03},  {15, "X", 0x03},
        {16, "Z", 0x03}, {17, "T", 0x03}, {19, "&C", 0x03}, {20, "&D", 0x03}, {21, "+++", 0x00},
    };
    Table<110> t;
    // Each entry: a length byte (the text and the two bytes around it), the flags, the text,
    // the code. A zero length byte ends the table; the rest of its room stays zero.
    for (const Entry& e : entries) {
        t.Byte(uint8_t(e.text.size() + 2));
        t.Byte(e.flags);
        t.Text(e.text);
        t.Byte(e.code);
    }
    return t.bytes;
}

constexpr std::array<uint8_t, 120> BuildResponses() {
    struct Entry {
        std::string_view text;
        uint8_t cls;
    };
    constexpr Entry entries[] = {
        {"CONNECT", 1}, {"NO CARRIER", 3}, {"ERROR", 4}, {"NO DIAL", 6}, {"NO TONE", 6},
        {"BUSY", 7},    {"NO ANSWER", 8},  {"VOICE", 9}, {"RING", 2},    {"OK", 0}};
    Table<120> t;
    // The length counts the text and the class byte, so "OK" is stored as 3, 'O', 'K', 0. The zero
    // left after the last entry stops MatchResponse.
    for (const Entry& e : entries) {
        t.Byte(uint8_t(e.text.size() + 1));
        t.Text(e.text);
        t.Byte(e.cls);
    }
    return t.bytes;
}

constexpr std::array<uint8_t, 60> BuildCodes() {
    struct Entry {
        uint8_t code;
        uint16_t speed;
        uint8_t cls;
    };
    // Code 0 must stay first, since ModemReadResult takes a zero code in a later slot as the end
    // of the table.
    constexpr Entry entries[] = {{0, 0x0000, 0},  {1, 0x0002, 1},  {2, 0x0000, 2},
                                 {3, 0x0000, 3},  {4, 0x0000, 4},  {5, 0x0008, 1},
                                 {6, 0x0000, 6},  {7, 0x0000, 7},  {8, 0x0000, 8},
                                 {9, 0x0000, 99}, {10, 0x0010, 1}, {255, 0x0000, 0}};
    Table<60> t;
    for (const Entry& e : entries) {
        t.Byte(e.code);
        t.Byte(uint8_t(e.speed >> 8));  // the speed word is stored high byte first
        t.Byte(uint8_t(e.speed));
        t.Byte(e.cls);
    }
    return t.bytes;
}

// Classes without a case, such as 9 (VOICE) and 99 (nothing matched), become ModemUnknown.
uint16_t StatusOfClass(int cls) {
    switch (cls) {
        case 0:
            return ModemOk;
        case 1:
            return ModemConnect;
        case 2:
            return ModemRing;
        case 3:
            return ModemNoCarrier;
        case 4:
            return ModemError;
        case 6:
            return ModemNoDialTone;
        case 7:
            return ModemBusy;
        case 8:
            return ModemNoAnswer;
        default:
            return ModemUnknown;
    }
}

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = char(std::toupper(uint8_t(c)));
    return u;
}

TerminatorSet Only(uint8_t c) {
    TerminatorSet t;
    t.set(c);
    return t;
}

// The entry of a command code: its flags and text; false when the table lacks it.
bool FindCommand(ModemHandle m, uint8_t code, uint8_t& flags, PStr& text) {
    size_t at = 0;
    while (at < m->commandsSize && m->commands[at] != 0) {
        // The length does not count its own byte, so at + len is the code and the next entry
        // starts one further. "A" is stored as 3, 7, 'A', 1.
        uint8_t len = m->commands[at];
        if (at + len >= m->commandsSize) break;
        if (m->commands[at + len] == code) {
            flags = m->commands[at + 1];
            text.Assign({reinterpret_cast<const char*>(m->commands + at + 2), size_t(len - 2)});
            return true;
        }
        at += size_t(len) + 1;
    }
    return false;
}

// Accepts digits only: an empty string, a sign, an inner blank or a value above INT32_MAX fails
// and leaves value untouched. The 64-bit sum is checked after each digit, so it cannot overflow.
bool ParseNumber(std::string_view s, int32_t& value) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(uint8_t(c))) return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    value = int32_t(v);
    return true;
}

}  // namespace

const std::array<uint8_t, 110> HayesCommands = BuildCommands();
const std::array<uint8_t, 120> HayesResponses = BuildResponses();
const std::array<uint8_t, 60> HayesCodes = BuildCodes();

// Everything up to 20h counts as blank, so a CR or LF left at the end of a reply line goes too.
PStr TrimBlanks(std::string_view s) {
    while (!s.empty() && uint8_t(s.back()) <= 0x20) s.remove_suffix(1);
    while (!s.empty() && uint8_t(s.front()) <= 0x20) s.remove_prefix(1);
    return s;
}

// Matches exactly one bit; several bits together, or a bit without a case such as 002h, give 0.
int32_t SpeedFromBits(uint16_t bits) {
    switch (bits) {
        case 0x004:
            return 600;
        case 0x008:
            return 1200;
        case 0x010:
            return 2400;
        case 0x020:
            return 4800;
        case 0x040:
            return 7200;
        case 0x080:
            return 9600;
        case 0x100:
            return 12000;
        case 0x200:
            return 14400;
        default:
            return 0;
    }
}

void ModemCreate(ModemHandle& modem, PortHandle port) {
    PortStatus = 0;
    modem = new (std::nothrow) ModemRecord;
    if (!modem) return PortReportError(port, kNoMemory);
    modem->port = port;
}

// Clearing the caller's handle makes a second call harmless, as deleting null does nothing.
void ModemDestroy(ModemHandle& modem) {
    delete modem;
    modem = nullptr;
}

// With by_dtr the argument is ignored and DTR is dropped for 8 ticks, a little under half a
// second. Otherwise the modem must first leave data mode through the escape, or it would pass the
// H command on as data.
void ModemHangUp(ModemHandle modem, int16_t argument, bool by_dtr) {
    PortStatus = 0;
    if (by_dtr) {
        PortSetDTR(modem->port, false);
        DelayTicks(kModemDtrDropTicks);
        PortSetDTR(modem->port, true);
    } else {
        ModemEscape(modem);
        ModemCommand(modem, 7, argument);
    }
    modem->connectSpeed = 0;
}

// A negative argument is left out: code 7 with 0 gives "ATH0", with -1 "ATH".
void ModemCommand(ModemHandle modem, uint8_t code, int16_t argument) {
    uint8_t flags = 0;
    PStr text;
    if (!FindCommand(modem, code, flags, text))
        return PortReportError(modem->port, ModemNoCommand + kReported);
    modem->commandFlags = flags;
    modem->command = (flags & 1) ? PStr(modem->prefix + text.view()) : text;
    if (argument >= 0) modem->command += std::to_string(argument);
    ModemSendCommand(modem, PStr(modem->command));
}

// Old input is flushed first so that it cannot be taken for the reply. commandFlags serves one
// command: the send and the choice of timeout both read it before it is cleared, so text sent
// without ModemCommand normally gets no terminator and the short timeout.
void ModemSendCommand(ModemHandle modem, std::string_view text) {
    PortFlushIn(modem->port);
    ModemSendString(modem, text);
    if (PortStatus != 0) return;
    if (modem->waitResult)
        ModemReadResult(modem,
                        (modem->commandFlags & 4) ? modem->longTimeout : modem->shortTimeout);
    modem->commandFlags = 0;
}

void ModemSendString(ModemHandle modem, std::string_view s) {
    PortStatus = 0;
    if (modem->guardTicks != 0) {
        EventTimer t;
        TimerStart(t, modem->guardTicks);
        pc::Registers r;
        while (!PortTimedOut(modem->port, t)) {
            // AX is loaded on each pass because the call, which yields the time slice to a
            // multitasker, returns its result in AL.
            r.ax = 0x1680;
            pc::Intr(0x2F, r);
        }
        // The wait is meant to run out, so only an abort counts as an error and any other status
        // it left is cleared.
        if (PortStatus % kReported == kAborted)
            return PortReportError(modem->port, kAborted + kReported);
        PortStatus = 0;
    }
    PStr out(s);
    if ((modem->commandFlags & 2) && out.find('\r') == std::string_view::npos && out.size() < 255)
        out += char(modem->terminator);
    for (char c : out.view()) {
        DelayMs(kModemCharPauseMs);
        PortPutChar(modem->port, uint8_t(c));
    }
}

// Peeks at the next character to choose between an echo, a reply in words and a reply in digits.
// number stays -1 unless digits were read, and modem->verbose tells the caller which kind came.
void ModemReadResponse(ModemHandle modem, PStr& text, int32_t& number, uint16_t ticks) {
    text = "";
    number = -1;
    PortHandle port = modem->port;
    PortDrainOut(port, ticks);
    if (PortStatus != 0) return;
    for (;;) {
        uint8_t c = 0;
        PortPeekCharTimed(port, c, 1, ticks);
        if (PortStatus != 0) return;
        if (!modem->prefix.empty() && c == uint8_t(modem->prefix[0])) {
            // The modem echoes the command: skip that line.
            PortGetStringTimed(port, modem->command, 0, Only(modem->lineStart), ticks);
            if (PortStatus != 0) return;
            continue;
        }
        if (c == modem->lineStart) {
            modem->verbose = true;
            PStr line;
            // For "\r\nOK\r\n" the first read takes the leading CR LF and the second the text. If
            // that line is blank, one more is read.
            PortGetStringTimed(port, line, 0, Only(modem->lineEnd), ticks);
            if (PortStatus != 0) return;
            PortGetStringTimed(port, line, 0, Only(modem->lineEnd), ticks);
            if (PortStatus != 0) return;
            if (TrimBlanks(line).empty()) {
                PortGetStringTimed(port, line, 0, Only(modem->lineEnd), ticks);
                if (PortStatus != 0) return;
            }
            text = TrimBlanks(line);
            return;
        }
        if (std::isdigit(c)) {
            modem->verbose = false;
            PStr line;
            PortGetStringTimed(port, line, 0, Only(modem->lineStart), ticks);
            if (PortStatus != 0) return;
            text = TrimBlanks(line);
            modem->command = text;
            int32_t value = 0;
            if (!ParseNumber(text, value)) return PortReportError(port, ModemUnknown + kReported);
            number = value;
            return;
        }
        PortReportError(port, ModemUnknown + kReported);
        PortFlushIn(port);
        return;
    }
}

// Clears the old result first, so after a failed read resultText is empty and resultCode is -1.
void ModemReadResult(ModemHandle modem, uint16_t ticks) {
    modem->resultText = "";
    modem->resultCode = -1;
    PStr reply;
    int32_t number = -1;
    ModemReadResponse(modem, reply, number, ticks);
    if (PortStatus != 0) return;
    int cls = 99;
    if (modem->verbose) {
        reply.Truncate(30);
        int matched = MatchResponse(modem, reply);
        cls = matched < 0 ? 99 : matched;
        if (cls == 1) {
            modem->connectSpeed = ParseConnectSpeed(modem, reply);
            // The empty marker is ruled out first because a search for an empty string always
            // succeeds.
            modem->reliable = !modem->reliableMarker.empty() &&
                              reply.find(modem->reliableMarker.view()) != std::string_view::npos;
        }
        modem->resultText = TrimBlanks(reply);
    } else {
        modem->resultCode = int16_t(number);
        uint16_t speed = 0;
        for (size_t at = 0; at + 3 < modem->codesSize; at += 4) {
            const uint8_t* e = modem->codes + at;
            if (at > 0 && e[0] == 0) break;
            if (int32_t(e[0]) == number) {
                speed = uint16_t((e[1] << 8) | e[2]);
                cls = e[3];
                break;
            }
        }
        if (cls == 1) {
            // Bit 0 of the speed word is the reliable flag, so the mask removes it before the
            // lookup. Reply 10 has the word 0010h and class 1, giving 2400 and ModemConnect.
            modem->connectSpeed = SpeedFromBits(speed & 0x3FE);
            modem->reliable = speed & 1;
        }
    }
    uint16_t status = StatusOfClass(cls);
    if (status == ModemUnknown) PortReportError(modem->port, ModemUnknown + kReported);
    // Set after the report, so an unknown reply leaves the plain 9940 here. OK, CONNECT and RING
    // are not reported at all.
    PortStatus = status;
    if (status == ModemNoCarrier || status == ModemNoDialTone || status == ModemBusy ||
        status == ModemNoAnswer || status == ModemError)
        PortReportError(modem->port, uint16_t(status + kReported));
}

// Only the reply is put in upper case, so the table's texts must be in capitals already. "NO
// DIALTONE" contains "NO DIAL" and yields 6.
int MatchResponse(ModemHandle modem, std::string_view reply) {
    std::string up = Upper(reply);
    int best = -1;
    size_t best_len = 0;
    size_t at = 0;
    while (at < modem->responsesSize && modem->responses[at] != 0) {
        uint8_t len = modem->responses[at];
        if (at + len >= modem->responsesSize) break;
        std::string_view text(reinterpret_cast<const char*>(modem->responses + at + 1),
                              size_t(len - 1));
        // Of two matches of equal length the earlier entry wins.
        if (text.size() > best_len && up.find(text) != std::string::npos) {
            best = modem->responses[at + len];
            best_len = text.size();
            if (best_len == up.size()) break;
        }
        at += size_t(len) + 1;
    }
    return best;
}

// "CONNECT 2400/ARQ" is cut at the separator and gives 2400. A bare "CONNECT", or other words left
// beside the number, gives 0.
int32_t ParseConnectSpeed(ModemHandle modem, std::string_view reply) {
    std::string up = Upper(reply);
    size_t at = up.find("CONNECT");
    if (at == std::string::npos) return 0;
    std::string rest = up.substr(at + 7);
    size_t end =
        rest.find_first_of(std::string{char(modem->lineStart), char(modem->speedSeparator)});
    if (end != std::string::npos) rest.resize(end);
    int32_t speed = 0;
    return ParseNumber(TrimBlanks(rest), speed) ? speed : 0;
}

void ModemEscape(ModemHandle modem) {
    // Waiting is switched off so that ModemSendCommand returns without reading, because silence
    // must follow the "+++" first. Both exits restore the caller's setting.
    bool saved = modem->waitResult;
    modem->waitResult = false;
    uint8_t flags = 0;
    PStr escape;
    if (!FindCommand(modem, 21, flags, escape)) {
        modem->waitResult = saved;
        return PortReportError(modem->port, ModemNoCommand + kReported);
    }
    modem->command = escape;
    // The entry's own flags (none): a command that failed before it was sent leaves its
    // flags behind, and their CR after the "+++" would keep the modem from escaping.
    modem->commandFlags = flags;
    // About 1.5 seconds of silence on each side is what lets the modem tell the escape from data.
    DelayTicks(27);
    ModemSendCommand(modem, escape);
    DelayTicks(27);
    // The echo has to be taken off here: ModemReadResponse skips only echoes that begin like the
    // prefix and would report a '+' as unknown.
    PortWaitForString(modem->port, escape, modem->guardTicks);
    ModemReadResult(modem, modem->guardTicks);
    modem->waitResult = saved;
}
