// boardfile: create, show and change the board's files (drop file, board configuration,
// CONFER.CFG, BBS.DAT) field by field, for sysops and for tests. It works on the host's files
// directly; the door's PC is not involved.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "door/kit.h"
#include "door/records.h"

namespace {

using records::FieldRef;
using records::RecordKind;
using records::RecordLayout;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

constexpr const char* kUsage = R"(usage:
  boardfile create KIND FILE [FIELD=VALUE ...]   write a new file of zero bytes, fields set
  boardfile show FILE [FIELD ...]                print every field, or the named ones
  boardfile set FILE FIELD=VALUE ...             change fields in place, all else kept
  boardfile board DIR [--node N] [--remote]      make a test board in DIR, ready to run
  boardfile --help
  boardfile --version

KIND is drop (HRBDOOR.DAn), config (HARBORS.CFn), confer (CONFER.CFG) or stats (BBS.DAT).
show and set take the kind from the file's name, or from --kind KIND.

options:
  --kind KIND     the kind of FILE, whatever its name
  --record R      the record to create, show or change, counted from 0 (default 0);
                  conference n is record n-1, conferences 0 and 1 are both record 0
  --records N     create: the number of records to write (default 1)
  --force         create: replace an existing file
  --node N        board: the node whose files are made (default 0)
  --remote        board: the caller is remote on COM1 (the door then wants PC_COM1)

board writes the drop file and the configuration of the node (a caller with 45 minutes
left, ANSI on, COM1 at 38400 bps), CONFER.CFG, BBS.DAT, the five logon batch files, the
display files in DIR/text/, and a DOOR32.SYS of the same caller for trying --drop. It
replaces those files where they are.

Field names are as show prints them, in any case; indexed fields carry their number
(ComputerTypeName0..34, ColourString1..4). Numbers are decimal or 0x hexadecimal; booleans
0, 1, true, false, yes or no. Strings may hold \e (ESC), \xNN, \\ and \", for example
  boardfile set HARBORS.CF1 'ColourString1=\e[0;37m'
A value that does not fit its field is refused and the file is left as it was.

exit status: 0 done, 1 the operation failed, 2 bad usage.
)";

// Thrown from any depth and caught once, in main, which prints the message, then the usage text.
// An operation that fails on its data or file prints its own message and returns kFailed instead.
struct UsageError {
    std::string message;
};

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::optional<RecordKind> kind;
    size_t record = 0;
    size_t records = 1;
    bool record_given = false;
    bool records_given = false;
    bool force = false;
    size_t node = 0;
    bool remote = false;
};

size_t ParseCount(std::string_view option, const std::string& v, size_t min) {
    size_t n = 0;
    // The tests run left to right: std::stoul sees only one to six digits, so it cannot throw, and
    // the highest count is 999999. Signs, blanks and hexadecimal are refused here, and so is
    // "0000007", for its length.
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(v)) < min)
        throw UsageError{std::string(option) + " takes a number from " + std::to_string(min) +
                         ", not \"" + records::EscapeText(v) + "\""};
    return n;
}

RecordKind ParseKind(const std::string& v) {
    std::optional<RecordKind> k = records::KindFromName(v);
    if (!k)
        throw UsageError{"unknown kind \"" + records::EscapeText(v) +
                         "\" (drop, config, confer or stats)"};
    return *k;
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    if (argc < 2) throw UsageError{"no command given"};
    o.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            o.args.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool has_value = false;
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        auto take = [&]() {
            if (has_value) return value;
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            return std::string(argv[++i]);
        };
        if (name == "--kind") {
            o.kind = ParseKind(take());
        } else if (name == "--record") {
            o.record = ParseCount(name, take(), 0);
            o.record_given = true;
        } else if (name == "--records") {
            o.records = ParseCount(name, take(), 1);
            o.records_given = true;
        } else if (name == "--force" && !has_value) {
            o.force = true;
        } else if (name == "--node") {
            o.node = ParseCount(name, take(), 0);
            if (o.node > 9) throw UsageError{"--node takes a node from 0 to 9"};
        } else if (name == "--remote" && !has_value) {
            o.remote = true;
        } else {
            throw UsageError{"unknown option " + a};
        }
    }
    if (o.command != "create" && (o.records_given || o.force))
        throw UsageError{"--records and --force belong to create"};
    if (o.command != "board" && (o.node || o.remote))
        throw UsageError{"--node and --remote belong to board"};
    return o;
}

std::string Upper(std::string_view s) {
    std::string u(s);
    // The cast keeps bytes above 127 from reaching toupper as negative values, for which its
    // behaviour is undefined.
    for (char& c : u) c = char(std::toupper(uint8_t(c)));
    return u;
}

// The board's own names: HRBDOOR.DA and HARBORS.CF followed by the node number.
std::optional<RecordKind> KindFromFileName(const std::string& path) {
    std::string base = Upper(std::filesystem::path(path).filename().string());
    // At least one digit must follow the prefix and nothing but digits may: "HRBDOOR.DA12"
    // matches, "HRBDOOR.DA" and "HRBDOOR.DAT" do not.
    auto node_file = [&](std::string_view prefix) {
        return base.size() > prefix.size() && base.compare(0, prefix.size(), prefix) == 0 &&
               base.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
    };
    if (node_file("HRBDOOR.DA")) return RecordKind::Drop;
    if (node_file("HARBORS.CF")) return RecordKind::Config;
    if (base == "CONFER.CFG") return RecordKind::Confer;
    if (base == "BBS.DAT") return RecordKind::Stats;
    return std::nullopt;
}

const RecordLayout& LayoutFor(const Options& o, const std::string& file) {
    // --kind wins over the name, so a copy or backup under another name can still be read.
    std::optional<RecordKind> k = o.kind ? o.kind : KindFromFileName(file);
    if (!k) throw UsageError{"cannot tell the kind of " + file + " from its name; give --kind"};
    return records::LayoutOf(*k);
}

struct Assignment {
    FieldRef field;
    std::string value;
};

// Splits FIELD=VALUE; a missing "=" is a usage error, an unknown field a failed operation.
std::optional<std::vector<Assignment>> ParseAssignments(const RecordLayout& layout,
                                                        const std::vector<std::string>& args,
                                                        size_t first) {
    std::vector<Assignment> out;
    bool ok = true;
    for (size_t i = first; i < args.size(); ++i) {
        // Only the first "=" separates: "F=a=b" gives field F the value "a=b", and "F=" gives it
        // an empty value. A word that begins with "=" has no field name and is refused.
        size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError{"\"" + records::EscapeText(args[i]) + "\" is not FIELD=VALUE"};
        std::string name = args[i].substr(0, eq);
        std::optional<FieldRef> f = records::FindField(layout, name);
        if (!f) {
            std::fprintf(stderr, "boardfile: no field %s in a %s file\n",
                         records::EscapeText(name).c_str(), std::string(layout.kind_name).c_str());
            // The loop goes on so that one run reports each unknown field, yet no assignment is
            // handed back if there was one.
            ok = false;
            continue;
        }
        out.push_back({*f, args[i].substr(eq + 1)});
    }
    if (!ok) return std::nullopt;
    return out;
}

// Carries on after a refused value to report the others as well, so on false the record may
// already hold some of the new values. Callers pass a buffer they can drop.
bool Apply(std::span<uint8_t> record, const std::vector<Assignment>& assignments) {
    bool ok = true;
    for (const Assignment& a : assignments) {
        std::string error;
        if (!records::SetFieldText(record, a.field, a.value, error)) {
            std::fprintf(stderr, "boardfile: %s\n", error.c_str());
            ok = false;
        }
    }
    return ok;
}

// Reads errno, so nothing that may change it should come between the failing call and this one;
// ReadWhole calls it before fclose.
void ReportFileError(const std::string& what, const std::string& file) {
    std::fprintf(stderr, "boardfile: cannot %s %s: %s\n", what.c_str(), file.c_str(),
                 std::strerror(errno));
}

bool ReadWhole(const std::string& file, std::vector<uint8_t>& data) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        ReportFileError("open", file);
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. On
    // false, data may hold only the first part of the file.
    bool ok = !std::ferror(f);
    if (!ok) ReportFileError("read", file);
    std::fclose(f);
    return ok;
}

// The mode decides what becomes of an existing file: "wb" empties or creates it, while "r+b" needs
// it to exist and does not shorten it. That suits Set, which writes back as many bytes as it read.
bool WriteWhole(const std::string& file, const std::vector<uint8_t>& data, const char* mode) {
    std::FILE* f = std::fopen(file.c_str(), mode);
    if (!f) {
        ReportFileError("open", file);
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts as well. It stands
    // first in the condition so that the file is closed even after a short write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) ReportFileError("write", file);
    return ok;
}

// The record R of the file, or a message why there is none.
std::optional<std::span<uint8_t>> RecordOf(std::vector<uint8_t>& data, const RecordLayout& layout,
                                           size_t record, const std::string& file) {
    // The division drops an incomplete record at the end: with records of 100 bytes, a file of 250
    // holds records 0 and 1, and its last 50 bytes cannot be addressed.
    size_t have = data.size() / layout.size;
    if (have == 0) {
        std::fprintf(stderr, "boardfile: %s is %zu bytes, shorter than one %s record (%zu bytes)\n",
                     file.c_str(), data.size(), std::string(layout.kind_name).c_str(), layout.size);
        return std::nullopt;
    }
    if (record >= have) {
        std::fprintf(stderr, "boardfile: %s holds %zu record%s; there is no record %zu\n",
                     file.c_str(), have, have == 1 ? "" : "s", record);
        return std::nullopt;
    }
    // This is a view into data, not a copy: writing through it changes data, and resizing data
    // would leave it dangling.
    return std::span<uint8_t>(data).subspan(record * layout.size, layout.size);
}

int Create(const Options& o) {
    if (o.args.size() < 2) throw UsageError{"create needs KIND and FILE"};
    if (o.kind) throw UsageError{"create takes its kind as KIND, not --kind"};
    const RecordLayout& layout = records::LayoutOf(ParseKind(o.args[0]));
    const std::string& file = o.args[1];
    // With the default of one record only record 0 passes; "--record 2" needs "--records 3" or
    // more.
    if (o.record >= o.records)
        throw UsageError{"--record " + std::to_string(o.record) + " is not among the " +
                         std::to_string(o.records) + " records created"};
    std::optional<std::vector<Assignment>> assignments = ParseAssignments(layout, o.args, 2);
    if (!assignments) return kFailed;

    // The whole file is built in memory before the disk is touched, so a refused value leaves an
    // existing file alone. Records other than the chosen one stay zero.
    std::vector<uint8_t> data(layout.size * o.records, 0);
    if (!Apply(std::span(data).subspan(o.record * layout.size, layout.size), *assignments))
        return kFailed;
    std::error_code ec;
    // With ec given, a failed lookup counts as "does not exist" instead of throwing, and
    // WriteWhole then reports the file if it cannot be opened.
    if (!o.force && std::filesystem::exists(file, ec)) {
        std::fprintf(stderr, "boardfile: %s exists; give --force to replace it\n", file.c_str());
        return kFailed;
    }
    return WriteWhole(file, data, "wb") ? kOk : kFailed;
}

int Show(const Options& o) {
    if (o.args.empty()) throw UsageError{"show needs FILE"};
    const std::string& file = o.args[0];
    const RecordLayout& layout = LayoutFor(o, file);

    std::vector<FieldRef> fields;
    if (o.args.size() == 1) fields = records::AllFields(layout);
    bool ok = true;
    for (size_t i = 1; i < o.args.size(); ++i) {
        std::optional<FieldRef> f = records::FindField(layout, o.args[i]);
        if (!f) {
            std::fprintf(stderr, "boardfile: no field %s in a %s file\n",
                         records::EscapeText(o.args[i]).c_str(),
                         std::string(layout.kind_name).c_str());
            ok = false;
        } else {
            fields.push_back(*f);
        }
    }
    // The names are settled before the file is read, so one unknown field means that nothing is
    // printed on stdout.
    if (!ok) return kFailed;

    std::vector<uint8_t> data;
    if (!ReadWhole(file, data)) return kFailed;
    std::optional<std::span<uint8_t>> record = RecordOf(data, layout, o.record, file);
    if (!record) return kFailed;
    for (const FieldRef& f : fields) {
        std::string text = records::FieldText(*record, f);
        // The quotes are added for display, so an empty text shows as "" rather than as nothing.
        if (f.spec->type == records::FieldType::String) text = "\"" + text + "\"";
        std::printf("%s=%s\n", f.Name().c_str(), text.c_str());
    }
    return kOk;
}

int Set(const Options& o) {
    if (o.args.size() < 2) throw UsageError{"set needs FILE and at least one FIELD=VALUE"};
    const std::string& file = o.args[0];
    const RecordLayout& layout = LayoutFor(o, file);
    std::optional<std::vector<Assignment>> assignments = ParseAssignments(layout, o.args, 1);
    if (!assignments) return kFailed;

    // The whole file goes back as it was read, apart from the fields named: the board keeps
    // its own data in every other byte, and in any records or tail beyond this one.
    std::vector<uint8_t> data;
    if (!ReadWhole(file, data)) return kFailed;
    std::optional<std::span<uint8_t>> record = RecordOf(data, layout, o.record, file);
    if (!record) return kFailed;
    // Apply can fail with some fields already changed, so it works on a copy, and data takes the
    // bytes only when each value was accepted.
    std::vector<uint8_t> patched(record->begin(), record->end());
    if (!Apply(patched, *assignments)) return kFailed;
    // Both ranges are layout.size bytes long, and record points into data, so this puts the change
    // into the buffer written below.
    std::copy(patched.begin(), patched.end(), record->begin());
    // "r+b" rewrites in place, so the file keeps its owner, permissions and links.
    return WriteWhole(file, data, "r+b") ? kOk : kFailed;
}

bool WriteText(const std::string& file, std::string_view text, bool executable = false) {
    std::vector<uint8_t> data(text.begin(), text.end());
    if (!WriteWhole(file, data, "wb")) return false;
    if (executable) {
        std::error_code ec;
        std::filesystem::permissions(file,
                                     std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add, ec);
    }
    return true;
}

template <typename Record>
bool WriteRecord(const std::string& file, const Record& r) {
    std::vector<uint8_t> data(r.bytes().begin(), r.bytes().end());
    return WriteWhole(file, data, "wb");
}

// A board that the door runs on at once: HARBORNET=DIR speedgate -N<node>.
int Board(const Options& o) {
    if (o.args.size() != 1) throw UsageError{"board needs DIR"};
    if (o.kind) throw UsageError{"board takes no --kind"};
    std::filesystem::path dir = std::filesystem::absolute(o.args[0]);
    std::error_code ec;
    std::filesystem::create_directories(dir / "text", ec);
    if (ec) {
        std::fprintf(stderr, "boardfile: cannot make %s: %s\n", (dir / "text").c_str(),
                     ec.message().c_str());
        return kFailed;
    }
    const std::string node = std::to_string(o.node);
    const std::string d = dir.string() + "/";

    SessionInfo s;
    s.SetUserName("John Doe");
    s.SetLocation("Springfield");
    s.SetPhoneNumber("555-0123");
    s.SetLastTime("21:14:05");
    s.SetLastDate("12/21/26");
    s.SetFirstDate("03/01/24");
    s.SetBirthDate("07/04/80");
    s.SetSecurityLevel(20);
    s.SetCallCount(412);
    s.SetPageLength(24);
    s.SetTimePerDay(60);
    s.SetTimeLeft(45);
    s.SetComPort(1);
    s.SetBaudRate(38400);
    s.SetLockRate(38400);
    s.SetNodeField(uint8_t(o.node));
    s.SetConference(1);
    s.SetAnsiFlag(true);
    s.SetLocalFlag(!o.remote);
    s.SetComment("A test caller");
    BoardConfig c;
    c.SetBoardName("Speedgate Test Board");
    c.SetSysopName("The Sysop");
    c.SetBoardLocation("Springfield");
    c.SetTextFileDir(d + "text/");
    c.SetComputerTypeName(0, "IBM PC");
    ConferenceRecord conf;
    conf.SetName("Main");
    BoardStats stats;
    stats.SetTotalCalls(1000);
    stats.SetCallsToday(10);
    bool ok = WriteRecord(d + "HRBDOOR.DA" + node, s) && WriteRecord(d + "HARBORS.CF" + node, c) &&
              WriteRecord(d + "CONFER.CFG", conf) && WriteRecord(d + "BBS.DAT", stats);

    // The same caller as another board would hand it over: local, or the board's socket 3.
    const std::string door32 =
        std::string(o.remote ? "2\r\n3\r\n" : "0\r\n0\r\n") +
        "38400\r\nSpeedgate Test Board\r\n1\r\nJohn Doe\r\nJohnny\r\n20\r\n45\r\n1\r\n" +
        (o.node ? node : std::string("1")) + "\r\n";
    ok = ok && WriteText(d + "DOOR32.SYS", door32);

    // Each logon's batch file says it ran: the board's own would go on with that logon.
    for (const char* logon : {"boring", "slow", "normal", "fast", "ultra"}) {
        std::string text = std::string("echo \"The ") + logon +
                           " logon ran.\" > \"${HARBORNET:-.}/last-logon.txt\"\n";
        ok = ok && WriteText(d + logon + ".bat", text, true);
    }
    // The display files the door shows: in colour for ANSI callers, plain for the others,
    // with the CR LF line ends of a DOS board.
    const struct {
        const char* name;
        const char* text;
    } screens[] = {
        {"TIMEOUT", "You have been idle too long. Good-bye!"},
        {"LOCKOUT", "You have been locked out of this board."},
        {"CHATSTART", "The sysop is here to chat with you."},
        {"CHATEND", "The sysop has left the chat."},
    };
    for (const auto& screen : screens) {
        ok = ok && WriteText(d + "text/" + screen.name + ".ANS",
                             std::string("\x1b[0;1;33m") + screen.text + "\x1b[0m\r\n");
        ok = ok && WriteText(d + "text/" + screen.name + ".ASC", std::string(screen.text) + "\r\n");
    }
    if (!ok) return kFailed;
    std::printf("test board in %s, node %s: HARBORNET=%s speedgate -N%s%s\n", dir.c_str(),
                node.c_str(), dir.c_str(), node.c_str(), o.remote ? " (with PC_COM1 set)" : "");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 &&
            (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ||
             std::string_view(argv[1]) == "help")) {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        if (argc == 2 && std::string_view(argv[1]) == "--version") {
            // The door itself has no switch for it: its switches are the kit's.
            std::printf("boardfile %s (speedgate %s, door kit %s %s)\n", SPEEDGATE_VERSION,
                        SPEEDGATE_VERSION, kKitName, kKitVersion);
            return kOk;
        }
        Options o = ParseArgs(argc, argv);
        if (o.command == "create") return Create(o);
        if (o.command == "show") return Show(o);
        if (o.command == "set") return Set(o);
        if (o.command == "board") return Board(o);
        throw UsageError{"unknown command \"" + records::EscapeText(o.command) + "\""};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "boardfile: %s\n\n%s", e.message.c_str(), kUsage);
        return kBadUsage;
    }
}
