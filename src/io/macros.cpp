#include "io/macros.h"

#include <cctype>
#include <string>

#include "door/door.h"
#include "door/drop_file.h"
#include "door/kit.h"
#include "io/output.h"
#include "launch/dos_calls.h"
#include "pc/cpu.h"
#include "pc/pc.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::toupper(uint8_t(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

PStr Number(int64_t value) {
    return std::to_string(value);
}

PStr RatioTypeName() {
    switch (Session.RatioType()) {
        case 0:
            return "files+bytes";
        case 1:
            return "files only";
        case 2:
            return "bytes only";
        case 3:
            return "disabled";
    }
    // The board defines no other kind; the caller's record is the board's to repair.
    return "unknown";
}

PStr ComputerTypeName() {
    // The board names as many types as it wants; an empty slot, or an index past the slots,
    // is a type it has not named.
    PStr name = Config.ComputerTypeName(Session.ComputerType());
    return name.empty() ? PStr("Unknown") : name;
}

PStr ConferenceName() {
    LoadConference(Session.Conference());
    return Conference.Name();
}

// A board without a readable BBS.DAT has no statistics to show; the text must still go out.
PStr TotalCalls() {
    BoardStats stats;
    return ReadBoardStats(stats) ? Number(stats.TotalCalls()) : PStr("0");
}

PStr CallsToday() {
    BoardStats stats;
    return ReadBoardStats(stats) ? Number(stats.CallsToday()) : PStr("0");
}

PStr Baud() {
    return LocalMode ? PStr("Local") : Number(Session.BaudRate());
}

PStr ClearScreenNow() {
    // The screen is cleared before the text that holds the macro is shown.
    ClearScreen();
    return "";
}

struct Macro {
    std::string_view name;  // with its closing "@"
    PStr (*value)();
};

const Macro kMacros[] = {
    {"USERNAME@", [] { return Session.UserName(); }},
    {"LOCATION@", [] { return Session.Location(); }},
    {"BOARDNAME@", [] { return Config.BoardName(); }},
    {"SYSOP@", [] { return Config.SysopName(); }},
    {"BBSLOCATION@", [] { return Config.BoardLocation(); }},
    {"KITVERSION@", [] { return PStr(kKitVersion); }},
    {"SECLEVELS@", [] { return Number(Session.SecurityLevel()); }},
    {"PHONENR@", [] { return Session.PhoneNumber(); }},
    {"LASTTIME@", [] { return Session.LastTime(); }},
    {"LASTDATE@", [] { return Session.LastDate(); }},
    {"LASTCONF@", [] { return Number(Session.LastConference()); }},
    {"MPOSTED@", [] { return Number(Session.MessagesPosted()); }},
    {"MRECIVED@", [] { return Number(Session.MessagesReceived()); }},
    {"UPS@", [] { return Number(Session.UploadCount()); }},
    {"DOWNS@", [] { return Number(Session.DownloadCount()); }},
    {"RATIO@", [] { return Number(Session.Ratio()); }},
    {"RATIOTYPE@", RatioTypeName},
    {"COMPUTERTYPE@", ComputerTypeName},
    {"TIMEDAY@", [] { return Number(Session.TimePerDay()); }},
    {"TOPUPCPS@", [] { return Number(Session.TopUploadCps()); }},
    {"TOPDOWNCPS@", [] { return Number(Session.TopDownloadCps()); }},
    {"DOWNBDAY@", [] { return Number(Session.DownloadBytesPerDay()); }},
    {"UPK@", [] { return Number(Session.UploadBytes()); }},
    {"DOWNK@", [] { return Number(Session.DownloadBytes()); }},
    {"CONFNAME@", ConferenceName},
    {"CALLS@", [] { return Number(Session.CallCount()); }},
    // What the drop file said when the door started, not the minutes left now.
    {"TIMELEFT@", [] { return Number(Session.TimeLeft()); }},
    {"DATE@", [] { return FormatDate('M'); }},
    {"TIME@", [] { return FormatTime('E'); }},
    {"NODENR@", [] { return Number(Session.NodeField()); }},
    {"TOTALSCALLS@", TotalCalls},
    {"TODAYCALLS@", CallsToday},
    {"BAUD@", Baud},
    // The More prompt has no switch of its own; the board's texts carry these for other doors.
    {"MOREOFF@", [] { return PStr(); }},
    {"MOREON@", [] { return PStr(); }},
    {"CLS@", ClearScreenNow},
};

// The longest name a macro token can be compared with, closing "@" included.
constexpr size_t kTokenLimit = 21;

const Macro* FindMacro(std::string_view text, size_t at) {
    std::string token;
    for (size_t i = at + 1; i < text.size() && token.size() < kTokenLimit; ++i) {
        token += char(std::toupper(uint8_t(text[i])));
        if (text[i] == '@') break;
    }
    for (const Macro& m : kMacros)
        if (token == m.name) return &m;
    return nullptr;
}

PStr TimeText(int hour, int minute, int second) {
    return std::to_string(hour) + ":" + TwoDigits(uint8_t(minute)).str() + ":" +
           TwoDigits(uint8_t(second)).str();
}

}  // namespace

const ColourCodeEntry* FindColourCode(char first, char second) {
    int y = HexValue(first), x = HexValue(second);
    if (y < 0 || y > 9 || x < 0) return nullptr;
    if (y < 9) return &ColourCodeTable[size_t(y * 16 + x)];
    if (x <= 4) return &ColourCodeTable[size_t(144 + x)];
    return nullptr;
}

void ExpandMacros(PStr& text) {
    constexpr std::string_view kClearToEol = "@CLREOL@";
    if (size_t at = text.find(kClearToEol); at != std::string_view::npos) {
        std::string s(text.view());
        s.replace(at, kClearToEol.size(), "\x1b[0K");
        text = s;
    }
    // The scan goes on after each inserted value. Restarting at the first "@" of the whole
    // text, as the kit once did, would take an "@" inside a value (a location that reads
    // @LOCATION@) for the start of a macro again and never end; and it would stop at an "@"
    // colour code in a value, leaving the macros after it unexpanded. Every match consumes a
    // macro, so what is left to scan gets shorter each time.
    size_t from = 0;
    for (;;) {
        size_t at = text.find('@', from);
        if (at == std::string_view::npos) return;
        const Macro* macro = FindMacro(text, at);
        // An "@" that starts no macro ends the expansion; everything from it stays as it is.
        if (macro == nullptr) return;
        PStr value = macro->value();
        std::string s(text.view().substr(0, at));
        s += value.view();
        s += text.view().substr(at + 1 + macro->name.size());
        text = s;
        from = at + value.size();
    }
}

void ExpandColourCodes(PStr& text) {
    PStr out;
    std::string_view rest = text.view();
    for (;;) {
        size_t at = rest.find('@');
        if (at == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, at);
        bool code = at + 3 < rest.size() && (rest[at + 1] == 'X' || rest[at + 1] == 'x') &&
                    rest[at + 2] >= '0' && rest[at + 2] <= '9' && HexValue(rest[at + 3]) >= 0;
        if (!code) {
            out += '@';
            rest.remove_prefix(at + 1);
            continue;
        }
        if (AnsiMode) {
            if (const ColourCodeEntry* e = FindColourCode(rest[at + 2], rest[at + 3])) {
                if (e->colour_string != 0)
                    out += Config.ColourString(e->colour_string);
                else
                    out += e->Text();
            }
        }
        rest.remove_prefix(at + 4);
    }
    text = out;
}

PStr FormatTime(char style) {
    ClockTime t = ReadClock();
    if (style != 'U') return TimeText(t.hour, t.minute, t.second);
    if (t.hour > 12) {
        PStr s = t.hour - 12 < 10 ? " " : "";
        return s + TimeText(t.hour - 12, t.minute, t.second).view() + " p.m.";
    }
    return TimeText(t.hour, t.minute, t.second) + (t.hour == 12 ? " p.m." : " a.m.");
}

PStr FormatDate(char style) {
    pc::Registers r = doscall::Call(0x2A00);
    int year = r.cx, month = r.dh(), day = r.dl(), weekday = r.al();
    // DOS gives 0..6 and 1..12; a name past the table is left out rather than read.
    std::string_view day_name = weekday < 7 ? DayNames[size_t(weekday)] : "";
    std::string_view month_name = month >= 1 && month <= 12 ? MonthNames[size_t(month)] : "";
    std::string yy = TwoDigits(uint8_t(year % 100)).str();
    std::string mm = TwoDigits(uint8_t(month)).str();
    std::string dd = TwoDigits(uint8_t(day)).str();
    switch (style) {
        case 'L':
            return std::string(day_name) + " " + std::string(month_name) + " " +
                   std::to_string(day) + ", " + std::to_string(year);
        case 'M':
            return std::string(day_name.substr(0, 3)) + " " + std::to_string(year) + "-" + mm +
                   "-" + dd;
        case 'U':
            return mm + "/" + dd + "/" + yy;
    }
    return yy + "-" + mm + "-" + dd;
}
