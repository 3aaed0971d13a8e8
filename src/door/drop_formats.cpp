#include "door/drop_formats.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace {

// Where each line's value lies in the text: after the blanks it starts with and before the
// blanks and the line end it ends with.
struct LineSpan {
    size_t start = 0, end = 0;
};

std::vector<LineSpan> SplitLines(std::string_view text) {
    // A DOS end-of-file mark ends the text, as the board's own language reads it.
    if (size_t eof = text.find('\x1A'); eof != std::string_view::npos) text = text.substr(0, eof);
    std::vector<LineSpan> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        size_t start = pos;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (end > start && blank(text[end - 1])) --end;
        while (start < end && blank(text[start])) ++start;
        lines.push_back({start, end});
        pos = next;
    }
    return lines;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

bool ParseInteger(std::string_view s, int64_t& value) {
    if (s.empty()) return false;
    bool negative = s[0] == '-';
    if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 12) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = negative ? -v : v;
    return true;
}

int32_t ClampS32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// "MM/DD/YYYY" (any separators) as the eight characters the caller's record holds,
// "MM/DD/YY"; any other text as it is.
std::string ShortDate(std::string_view date) {
    if (date.size() == 10 && !std::isdigit(uint8_t(date[2])) && !std::isdigit(uint8_t(date[5])))
        return std::string(date.substr(0, 6)) + std::string(date.substr(8));
    return std::string(date);
}

// One file being read: its lines, and the first fault met.
class Reader {
  public:
    Reader(std::string_view text, DropFault& fault)
        : text_(text), lines_(SplitLines(text)), fault_(fault) {}

    size_t Count() const { return lines_.size(); }
    bool Has(size_t n) const { return n >= 1 && n <= lines_.size(); }
    // Line n's value; empty past the end.
    std::string_view Text(size_t n) const {
        if (!Has(n)) return {};
        const LineSpan& l = lines_[n - 1];
        return text_.substr(l.start, l.end - l.start);
    }
    bool Fail(size_t n, std::string what) {
        fault_ = {n, std::move(what)};
        return false;
    }
    bool AtLeast(size_t lines, std::string_view format) {
        if (lines_.size() >= lines) return true;
        return Fail(0, std::to_string(lines_.size()) + (lines_.size() == 1 ? " line" : " lines") +
                           "; " + std::string(format) + " has at least " + std::to_string(lines));
    }
    // A number within [low, high] on line n.
    bool Number(size_t n, std::string_view what, int64_t low, int64_t high, int64_t& value) {
        std::string_view s = Text(n);
        if (ParseInteger(s, value) && value >= low && value <= high) return true;
        return Fail(n, std::string(what) + " is \"" + std::string(s.substr(0, 40)) + "\", not " +
                           (ParseInteger(s, value)
                                ? "within " + std::to_string(low) + " to " + std::to_string(high)
                                : "a number"));
    }
    // The same for a line the file may leave out (or leave blank): true and nothing set then.
    bool OptionalNumber(size_t n, std::string_view what, int64_t low, int64_t high, int64_t& value,
                        bool& present) {
        present = Has(n) && !Text(n).empty();
        return !present || Number(n, what, low, high, value);
    }
    // COMn, with or without the colon; 0 is local.
    bool ComPort(size_t n, int& port) {
        std::string_view s = Text(n);
        if (s.size() > 3 && EqualNoCase(s.substr(0, 3), "COM")) s.remove_prefix(3);
        if (!s.empty() && s.back() == ':') s.remove_suffix(1);
        int64_t v = 0;
        if (ParseInteger(s, v) && v >= 0 && v <= 255) {
            port = int(v);
            return true;
        }
        return Fail(
            n, "the port is \"" + std::string(Text(n).substr(0, 40)) + "\", not COM0 to COM255");
    }

  private:
    std::string_view text_;
    std::vector<LineSpan> lines_;
    DropFault& fault_;
};

constexpr int64_t kU16 = 65535;
constexpr int64_t kS32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kS32Max = std::numeric_limits<int32_t>::max();

// DOOR32.SYS, 11 lines; the node's line is read where it is there.
bool ParseDoor32(Reader& in, ForeignDrop& d) {
    if (!in.AtLeast(10, "DOOR32.SYS")) return false;
    int64_t v = 0;
    if (!in.Number(1, "the comm type", 0, 2, v)) return false;
    d.comm = v == 0 ? DropComm::kLocal : v == 1 ? DropComm::kSerial : DropComm::kTelnet;
    if (!in.Number(2, "the comm handle", 0, std::numeric_limits<int>::max(), v)) return false;
    d.handle = int(v);
    if (!in.Number(3, "the baud rate", 0, kS32Max, v)) return false;
    d.baud = int32_t(v);
    d.board_name = in.Text(4);
    // Line 5, the caller's record number on the board, has no place in the record.
    d.user_name = in.Text(6);
    if (d.user_name.empty()) d.user_name = in.Text(7);
    if (!in.Number(8, "the security level", 0, kU16, v)) return false;
    d.security_level = uint16_t(v);
    if (!in.Number(9, "the minutes left", kS32Min, kS32Max, v)) return false;
    d.minutes_left = int32_t(v);
    // 0 ASCII, 1 ANSI, 2 AVATAR, 3 RIP, 4 full graphics: all but the first understand ANSI.
    if (!in.Number(10, "the emulation", 0, 255, v)) return false;
    d.ansi = v >= 1;
    bool present = false;
    if (!in.OptionalNumber(11, "the node", 0, 255, v, present)) return false;
    if (present) d.node = int(v);
    return true;
}

// DOOR.SYS: the 52 lines of the full layout, or as many of them as a board writes from the
// first 20 on (port to graphics); the lines it leaves out keep their defaults.
bool ParseDoorSys(Reader& in, ForeignDrop& d) {
    if (!in.AtLeast(20, "DOOR.SYS")) return false;
    int64_t v = 0;
    if (!in.ComPort(1, d.com_port)) return false;
    d.comm = d.com_port == 0 ? DropComm::kLocal : DropComm::kSerial;
    if (!in.Number(2, "the baud rate", 0, kS32Max, v)) return false;
    d.baud = int32_t(v);
    if (!in.Number(4, "the node", 0, 255, v)) return false;
    d.node = int(v);
    d.user_name = in.Text(10);
    d.location = in.Text(11);
    d.phone = in.Text(12);
    if (!in.Number(15, "the security level", 0, kU16, v)) return false;
    d.security_level = uint16_t(v);
    if (!in.Number(16, "the number of calls", 0, kU16, v)) return false;
    d.calls = uint16_t(v);
    d.last_date = ShortDate(in.Text(17));
    if (!in.Number(18, "the seconds left", kS32Min, kS32Max, v)) return false;
    if (!in.Number(19, "the minutes left", kS32Min, kS32Max, v)) return false;
    d.minutes_left = int32_t(v);
    std::string_view graphics = in.Text(20);
    d.ansi = EqualNoCase(graphics, "GR") || EqualNoCase(graphics, "RIP");
    bool present = false;
    struct Count {
        size_t line;
        const char* what;
        uint16_t* field;
    };
    uint16_t page_length = 0;
    uint16_t conference = 0;
    for (Count c :
         {Count{21, "the page length", &page_length}, Count{24, "the conference", &conference},
          Count{28, "the number of uploads", &d.uploads},
          Count{29, "the number of downloads", &d.downloads},
          Count{52, "the number of messages left", &d.messages_posted}}) {
        if (!in.OptionalNumber(c.line, c.what, 0, kU16, v, present)) return false;
        if (present) *c.field = uint16_t(v);
    }
    if (page_length != 0) d.page_length = page_length;
    d.conference = uint8_t(std::min<uint16_t>(conference, 255));
    struct Kilobytes {
        size_t line;
        const char* what;
        int32_t* field;
    };
    for (Kilobytes k : {Kilobytes{31, "the daily download limit", &d.download_bytes_per_day},
                        Kilobytes{48, "the kilobytes uploaded", &d.upload_bytes},
                        Kilobytes{49, "the kilobytes downloaded", &d.download_bytes}}) {
        if (!in.OptionalNumber(k.line, k.what, 0, kS32Max, v, present)) return false;
        if (present) *k.field = ClampS32(v * 1024);
    }
    d.birth_date = ShortDate(in.Text(32));
    d.sysop_name = in.Text(35);
    if (d.user_name.empty()) d.user_name = in.Text(36);
    d.last_time = in.Text(45);
    d.comment = in.Text(50);
    return true;
}

// DORINFOn.DEF, 13 lines; the FOSSIL line is read where it is there.
bool ParseDorInfo(Reader& in, ForeignDrop& d) {
    if (!in.AtLeast(12, "DORINFO")) return false;
    int64_t v = 0;
    d.board_name = in.Text(1);
    auto joined = [](std::string_view first, std::string_view last) {
        std::string s(first);
        if (!s.empty() && !last.empty()) s += ' ';
        return s + std::string(last);
    };
    d.sysop_name = joined(in.Text(2), in.Text(3));
    if (!in.ComPort(4, d.com_port)) return false;
    d.comm = d.com_port == 0 ? DropComm::kLocal : DropComm::kSerial;
    // "38400 BAUD,N,8,1": the speed is the first word.
    std::string_view baud_line = in.Text(5);
    size_t digits = 0;
    while (digits < baud_line.size() && std::isdigit(uint8_t(baud_line[digits]))) ++digits;
    if (digits == 0 || digits > 10 || !ParseInteger(baud_line.substr(0, digits), v) || v > kS32Max)
        return in.Fail(5, "the baud line is \"" + std::string(baud_line.substr(0, 40)) +
                              "\", which does not begin with a speed");
    d.baud = int32_t(v);
    // Line 6, the board's network flag, has no place in the record.
    d.user_name = joined(in.Text(7), in.Text(8));
    d.location = in.Text(9);
    // 0 plain; 1 ANSI, and 2 ANSI as well (boards count the colours both ways).
    if (!in.Number(10, "the graphics mode", 0, 255, v)) return false;
    d.ansi = v >= 1;
    if (!in.Number(11, "the security level", 0, kU16, v)) return false;
    d.security_level = uint16_t(v);
    if (!in.Number(12, "the minutes left", kS32Min, kS32Max, v)) return false;
    d.minutes_left = int32_t(v);
    bool present = false;
    if (!in.OptionalNumber(13, "the FOSSIL line", -1, 1, v, present)) return false;
    d.fossil = present && v == -1;
    return true;
}

struct WrittenLines {
    size_t security, minutes, seconds;  // 0: none
};

WrittenLines LinesWritten(DropFormat format) {
    switch (format) {
        case DropFormat::kDoor32:
            return {8, 9, 0};
        case DropFormat::kDoorSys:
            return {15, 19, 18};
        case DropFormat::kDorInfo:
            return {11, 12, 0};
    }
    return {};
}

}  // namespace

std::optional<DropFormat> DropFormatOfName(std::string_view path) {
    size_t cut = path.find_last_of('/');
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (EqualNoCase(name, "door32.sys")) return DropFormat::kDoor32;
    if (EqualNoCase(name, "door.sys")) return DropFormat::kDoorSys;
    // dorinfo.def and dorinfoN.def, N the node (DORINFO1.DEF, DORINFO12.DEF, DORINFOA.DEF: some
    // boards count nodes past 9 in letters).
    if (name.size() >= 11 && EqualNoCase(name.substr(0, 7), "dorinfo") &&
        EqualNoCase(name.substr(name.size() - 4), ".def")) {
        std::string_view node = name.substr(7, name.size() - 11);
        if (std::all_of(node.begin(), node.end(), [](char c) { return std::isalnum(uint8_t(c)); }))
            return DropFormat::kDorInfo;
    }
    return std::nullopt;
}

std::optional<DropFormat> DropFormatOfOption(std::string_view value) {
    for (DropFormat f : {DropFormat::kDoor32, DropFormat::kDoorSys, DropFormat::kDorInfo})
        if (EqualNoCase(value, DropFormatName(f))) return f;
    return std::nullopt;
}

std::string_view DropFormatName(DropFormat format) {
    switch (format) {
        case DropFormat::kDoor32:
            return "door32";
        case DropFormat::kDoorSys:
            return "doorsys";
        case DropFormat::kDorInfo:
            return "dorinfo";
    }
    return "";
}

bool ParseDropFile(DropFormat format, std::string_view text, ForeignDrop& drop, DropFault& fault) {
    drop = ForeignDrop();
    drop.format = format;
    fault = {};
    Reader in(text, fault);
    switch (format) {
        case DropFormat::kDoor32:
            return ParseDoor32(in, drop);
        case DropFormat::kDoorSys:
            return ParseDoorSys(in, drop);
        case DropFormat::kDorInfo:
            return ParseDorInfo(in, drop);
    }
    return false;
}

void FillSession(const ForeignDrop& d, SessionInfo& s) {
    s = SessionInfo();
    s.SetUserName(d.user_name);
    s.SetLocation(d.location);
    s.SetPhoneNumber(d.phone);
    s.SetLastDate(d.last_date);
    s.SetLastTime(d.last_time);
    s.SetBirthDate(d.birth_date);
    s.SetComment(d.comment);
    s.SetSecurityLevel(d.security_level);
    s.SetTimeLeft(int16_t(std::clamp<int32_t>(d.minutes_left, std::numeric_limits<int16_t>::min(),
                                              std::numeric_limits<int16_t>::max())));
    s.SetAnsiFlag(d.ansi);
    s.SetLocalFlag(d.comm == DropComm::kLocal);
    // DOOR32.SYS hands over the line itself, which the door puts on COM1.
    s.SetComPort(uint8_t(d.format == DropFormat::kDoor32 || d.com_port == 0 ? 1 : d.com_port));
    s.SetPortType(d.fossil ? 3 : 0);
    s.SetBaudRate(d.baud);
    s.SetLockRate(d.baud);
    s.SetNodeField(uint8_t(d.node < 0 ? 0 : d.node));
    s.SetPageLength(d.page_length);
    s.SetCallCount(d.calls);
    s.SetUploadCount(d.uploads);
    s.SetDownloadCount(d.downloads);
    s.SetMessagesPosted(d.messages_posted);
    s.SetUploadBytes(d.upload_bytes);
    s.SetDownloadBytes(d.download_bytes);
    s.SetDownloadBytesPerDay(d.download_bytes_per_day);
    s.SetConference(d.conference);
    // Neither ratio is kept by these boards' files.
    s.SetRatioType(3);
}

void FillBoardFields(const ForeignDrop& d, BoardConfig& c) {
    if (!d.board_name.empty()) c.SetBoardName(d.board_name);
    if (!d.sysop_name.empty()) c.SetSysopName(d.sysop_name);
}

std::string DropFileWithChanges(DropFormat format, std::string_view text, uint16_t security_level,
                                std::optional<int32_t> minutes_left) {
    std::vector<LineSpan> lines = SplitLines(text);
    WrittenLines w = LinesWritten(format);
    struct Change {
        size_t line;
        int64_t value;
    };
    std::vector<Change> changes = {{w.security, security_level}};
    if (minutes_left) {
        changes.push_back({w.minutes, *minutes_left});
        if (w.seconds) changes.push_back({w.seconds, ClampS32(int64_t(*minutes_left) * 60)});
    }
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return a.line < b.line; });
    if (lines.size() < changes.back().line) return "";
    std::string out;
    size_t from = 0;
    for (const Change& c : changes) {
        const LineSpan& l = lines[c.line - 1];
        out.append(text.substr(from, l.start - from));
        out += std::to_string(c.value);
        from = l.end;
    }
    out.append(text.substr(from));
    return out;
}
