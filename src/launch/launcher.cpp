#include "launch/launcher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "launch/dos_calls.h"
#include "launch/environment.h"
#include "launch/swap.h"
#include "pc/dos.h"
#include "pc/extension.h"
#include "pc/pc.h"

using pc::FarPtr;
using pc::Registers;
namespace k = swapkernel;

namespace {

// Where COMSPEC's name ends and a redirection's file name ends.
constexpr const char* kSeparators = ";,=+/\"[]|<> \t";
constexpr size_t kDirectoryMax = 66;
// The length byte, 126 characters and the closing carriage return fill the 128 bytes that a PSP
// has for its command tail.
constexpr size_t kTailMax = 126;
constexpr size_t kEnvironmentMax = 32768;
// Read-only, hidden, system, directory and archive entries are all found; the volume label bit
// 0x08 is left out.
constexpr uint8_t kAnyButVolume = 0x37;

// Filled by FindComspec on its first success and then reused, so a later change of COMSPEC has no
// effect until LauncherInit clears it.
PStr g_interpreter;
pc::PString<128> g_interpreter_args;
// Set by the interrupt 24h handler and read by ResolvePath, which clears it before each lookup.
bool g_critical_error = false;
FarPtr g_critical_handler{};
FarPtr g_text{};

pc::Memory& Mem() {
    return pc::TheMemory();
}

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    return s;
}

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = char(std::toupper(uint8_t(c)));
    return u;
}

// The current directory of a drive, without drive and leading backslash; the DOS error.
uint16_t DriveDirectory(char drive, std::string& dir) {
    // Drives count from 1 here, so 'C' becomes 3; the letter must already be in upper case.
    if (uint16_t error = doscall::CurrentDirectory(uint8_t(drive - 'A' + 1), g_text)) return error;
    dir = Mem().ReadAsciiz(g_text, 64);
    return 0;
}

bool ChangeDirectory(const std::string& path) {
    return !doscall::CallWithName(0x3B00, path).Carry();
}

// The attribute byte of the entry found, or -1.
int FindEntry(const std::string& path) {
    uint8_t a = 0;
    return doscall::FindFirst(path, kAnyButVolume, a) ? -1 : a;
}

// Returns a negative pathresult, or path flags with the entry's attributes in the high byte. DOS
// does the work on relative parts and dots: the code changes to the directory, reads back where it
// landed, and then returns to the old place.
int16_t ResolveInner(std::string_view text, bool directory_as_file, std::string& out) {
    text = SkipBlanks(text);
    int16_t flags = 0;
    // 19h counts drives from 0, so 2 is C.
    const char current = char('A' + doscall::Call(0x1900).al());
    char drive = current;
    if (text.size() >= 2 && text[1] == ':') {
        if (!std::isalpha(uint8_t(text[0]))) return pathresult::kBadDrive;
        drive = char(std::toupper(uint8_t(text[0])));
        flags |= pathflag::kDrive;
        text.remove_prefix(2);
    }
    std::string current_dir, drive_dir;
    // Both directories are read before anything changes, as they are the only record of where to
    // go back to.
    if (DriveDirectory(current, current_dir) != 0) return pathresult::kUnreadableDrive;
    if (uint16_t err = DriveDirectory(drive, drive_dir))
        return err == pc::doserr::kInvalidDrive ? pathresult::kBadDrive
                                                : pathresult::kUnreadableDrive;
    // 47h gives at most 63 characters: a directory that long may have been cut, and changing
    // back to a cut name would leave the door somewhere else.
    if (current_dir.size() >= 63 || drive_dir.size() >= 63) return pathresult::kTooLong;

    // "..\SUB\X.EXE" splits into the directory "..\SUB\" and the name "X.EXE"; without a separator
    // the whole text is the name.
    size_t cut = text.find_last_of("\\/");
    std::string dir(cut == std::string_view::npos ? std::string_view{} : text.substr(0, cut + 1));
    std::string name(cut == std::string_view::npos ? text : text.substr(cut + 1));
    // A last part of one or two dots means a directory, so it must go through the directory change
    // and not be looked up as a file.
    if (name == "." || name == "..") {
        dir += name;
        name.clear();
    }
    if (!dir.empty()) flags |= pathflag::kDirectory;
    if (dir.size() > kDirectoryMax) return pathresult::kTooLong;
    for (size_t i = 0, j; i < dir.size(); i = j + 1) {
        j = dir.find_first_of("\\/", i);
        if (j == std::string::npos) j = dir.size();
        std::string_view part = std::string_view(dir).substr(i, j - i);
        // Parts made of three or more dots are refused before they reach DOS.
        if (part.size() > 2 && part.find_first_not_of('.') == std::string_view::npos)
            return pathresult::kBadName;
    }

    std::string absolute = drive_dir;
    if (!dir.empty()) {
        std::string target = dir;
        // "..\SUB\" becomes "..\SUB" for the change, while a single "\" stays because it stands
        // for the root.
        if (target.size() > 1 && (target.back() == '\\' || target.back() == '/')) target.pop_back();
        bool changed = ChangeDirectory(std::string(1, drive) + ":" + target);
        // The error is only noted here, since returning now would leave the door in the target
        // directory.
        uint16_t err = changed ? DriveDirectory(drive, absolute) : 0;
        // Back to where both drives were: on this PC changing the directory of another drive
        // also moves the current one.
        ChangeDirectory(std::string(1, drive) + ":\\" + drive_dir);
        if (drive != current) ChangeDirectory(std::string(1, current) + ":\\" + current_dir);
        if (!changed) return pathresult::kPathNotFound;
        if (err) return pathresult::kUnreadableDrive;
    }
    if (absolute.size() >= 63) return pathresult::kTooLong;
    // A root gives "C:\" and the directory "DOS" gives "C:\DOS\", so a name can be appended in
    // both cases.
    std::string base = std::string(1, drive) + ":\\" + absolute + (absolute.empty() ? "" : "\\");

    // The last dot divides the name: "A.B.C" has the stem "A.B" and the extension "C".
    size_t dot = name.rfind('.');
    std::string stem = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (!stem.empty()) flags |= pathflag::kName;
    if (!ext.empty()) flags |= pathflag::kExtension;
    if (name.find_first_of("?*") != std::string::npos)
        flags |= pathflag::kWildcards | pathflag::kName;
    out = base + name;
    // A pattern names no single entry, so it is returned without a lookup and without attributes.
    if (flags & pathflag::kWildcards) return flags;

    if (!stem.empty() || !ext.empty()) {
        int a = FindEntry(out);
        // A missing file is not an error: the full path and the flags go back without kFileExists,
        // which lets a caller try other extensions.
        if (a < 0) return flags;
        if (!(a & pc::attr::kDirectory))
            return int16_t(flags | pathflag::kFileExists | (a & 0x7F) << 8);
        // The caller wanted a file, so a directory is reported like a name that is not there.
        // Otherwise the path gains a backslash and loses its name flags.
        if (directory_as_file) return flags;
        out += '\\';
        return int16_t((flags & ~(pathflag::kName | pathflag::kExtension)) | pathflag::kDirectory |
                       (a & 0x7F) << 8);
    }
    out = base;
    // The root has no directory entry to read attributes from, so it is marked as a directory
    // directly.
    if (absolute.empty()) return int16_t(flags | pathflag::kIsDirectory);
    Registers r = doscall::CallWithName(0x4300, base.substr(0, base.size() - 1));
    if (r.Carry()) return pathresult::kPathNotFound;
    // The attributes go into bits 8 to 14. Dropping their top bit keeps the result positive, since
    // a negative value means an error: 0x10 for a directory becomes 0x1000.
    return int16_t(flags | (r.cx & 0x7F) << 8);
}

// The first of the name's candidates that is a file: the kind, or 0.
int16_t TryCandidates(const std::string& base, bool has_extension, PStr& found) {
    // A name with an extension gets one try as it stands, and anything but BAT counts as directly
    // executable. Without one, COM comes before EXE and EXE before BAT.
    if (has_extension) {
        PStr p;
        int16_t r = ResolvePath(base, true, p);
        if (r < 0 || !(r & pathflag::kFileExists)) return 0;
        std::string ext = Upper(base.substr(base.rfind('.') + 1));
        found = p;
        return ext == "BAT" ? 2 : 1;
    }
    static constexpr std::pair<const char*, int16_t> kTries[] = {
        {".COM", 1}, {".EXE", 1}, {".BAT", 2}};
    for (const auto& [ext, kind] : kTries) {
        PStr p;
        int16_t r = ResolvePath(base + ext, true, p);
        if (r >= 0 && (r & pathflag::kFileExists)) {
            found = p;
            return kind;
        }
    }
    return 0;
}

// The swap directories in the order they are tried: TMP, TEMP, the current directory and
// the root, each one that is a directory that may be written. The first is the one chosen;
// the others are there for when the swap file cannot be made or pre-allocated in it (a full
// disk), so that a full TMP does not keep the child from running.
std::vector<std::string> SwapDirectories() {
    const std::string candidates[] = {EnvGet("TMP").str(), EnvGet("TEMP").str(), ".\\", "\\"};
    std::vector<std::string> dirs;
    for (const std::string& c : candidates) {
        if (c.empty()) continue;
        PStr dir;
        int16_t r = ResolvePath(c, false, dir);
        if (r >= 0 && (r & pathflag::kIsDirectory) && !(r & pathflag::kReadOnly) &&
            std::find(dirs.begin(), dirs.end(), dir.str()) == dirs.end())
            dirs.push_back(dir.str());
    }
    return dirs;
}

// Undoes the handle table changes from the copy in the kernel's fields. A non-empty own_table
// means the PSP's own table stood in for another one, so its former 20 bytes go back as well.
void RestoreHandleTable(uint16_t psp, const std::vector<uint8_t>& own_table) {
    pc::Memory& mem = Mem();
    FarPtr saved = mem.Far({psp, k::kHandlePtr});
    for (uint16_t i = 0; i < 20; ++i) {
        if (!own_table.empty())
            mem.SetByte({psp, uint16_t(doscall::psp::kHandles + i)}, own_table[i]);
        mem.SetByte(saved + i, mem.Byte({psp, uint16_t(k::kHandles + i)}));
    }
    mem.SetWord({psp, doscall::psp::kHandleCount}, mem.Word({psp, k::kHandleCount}));
    mem.SetFar({psp, doscall::psp::kHandleTable}, saved);
}

// Opens a redirection's file as its handle wants it: the handle or the DOS error.
uint16_t OpenRedirection(int h, const Redirections& redir, uint16_t& handle) {
    const std::string name = redir.name[h].str();
    // Standard input is opened for reading. Output without append is created anew, and append
    // opens the file or creates it when missing, then moves to its end.
    if (h == 0) return doscall::Open(name, 0, handle);
    if (!redir.append[h]) return doscall::Create(name, 0, handle);
    uint16_t err = doscall::Open(name, 2, handle);
    if (err == pc::doserr::kFileNotFound) err = doscall::Create(name, 0, handle);
    if (err) return err;
    if (uint16_t seek = doscall::SeekEnd(handle)) {
        // The caller gets no usable handle along with an error, so the file has to be closed here.
        doscall::Close(handle);
        return seek;
    }
    return 0;
}

// The swapped-out door runs the child: everything from the handle table to the result.
int16_t RunSwapped(const SwapPlan& plan, const SwapStore& store, const std::string& program,
                   const std::string& tail, const Redirections& redir, const std::string& env) {
    pc::Memory& mem = Mem();
    const uint16_t psp = plan.psp;
    if (!KernelOutsideResidentArea(psp)) {
        FreeSwapStore(store);
        return swapresult::kKernelInResidentArea;
    }
    if (store.method != swapmethod::kEms && store.method != swapmethod::kXms &&
        store.method != swapmethod::kFile) {
        FreeSwapStore(store);
        return swapresult::kNoMethodRecorded;
    }
    std::vector<uint8_t> aside(k::kSize);
    mem.Read({psp, k::kStart}, aside.data(), aside.size());
    auto put_back = [&] { mem.Write({psp, k::kStart}, aside.data(), aside.size()); };
    for (uint16_t i = k::kStart; i < k::kEnd; ++i) mem.SetByte({psp, i}, 0);

    WriteSwapState(store, plan);
    if (int16_t err = SwapOut(plan)) {
        put_back();
        return err;
    }
    WriteKernelCode(psp, store.method);
    const uint16_t env_paragraphs = uint16_t((env.size() + 15) / 16);
    mem.SetWord({psp, k::kEnvParagraphs}, env_paragraphs);

    // The handle table: the child inherits handles 0 to 4 and the redirections only.
    FarPtr table = mem.Far({psp, doscall::psp::kHandleTable});
    for (uint16_t i = 0; i < 20; ++i)
        mem.SetByte({psp, uint16_t(k::kHandles + i)}, mem.Byte(table + i));
    mem.SetWord({psp, k::kHandleCount}, mem.Word({psp, doscall::psp::kHandleCount}));
    mem.SetFar({psp, k::kHandlePtr}, table);
    mem.SetWord({psp, doscall::psp::kHandleCount}, 20);
    Registers version = doscall::Call(0x3000);
    bool dos333 = version.al() > 3 || (version.al() == 3 && version.ah() >= 33);
    std::vector<uint8_t> own_table;
    if (dos333 && table != FarPtr{psp, doscall::psp::kHandles}) {
        own_table.resize(20);
        mem.Read({psp, doscall::psp::kHandles}, own_table.data(), 20);
        for (uint16_t i = 0; i < 5; ++i)
            mem.SetByte({psp, uint16_t(doscall::psp::kHandles + i)}, mem.Byte(table + i));
        table = {psp, doscall::psp::kHandles};
        mem.SetFar({psp, doscall::psp::kHandleTable}, table);
    }
    for (uint16_t i = 5; i < 20; ++i) mem.SetByte(table + i, 0xFF);

    for (uint16_t h = 0; h < 3; ++h) mem.SetWord({psp, uint16_t(k::kStdCopies + 2 * h)}, 0xFFFF);
    for (uint16_t h = 0; h < 3; ++h) {
        if (redir.name[h].empty()) continue;
        uint16_t file = 0, copy = 0;
        uint16_t err = OpenRedirection(h, redir, file);
        if (!err) {
            err = doscall::Duplicate(h, copy);
            if (err) doscall::Close(file);
        }
        if (err) {
            for (uint16_t u = 0; u < h; ++u) {
                uint16_t c = mem.Word({psp, uint16_t(k::kStdCopies + 2 * u)});
                if (c == 0xFFFF) continue;
                doscall::ForceDuplicate(c, u);
                doscall::Close(c);
            }
            RestoreHandleTable(psp, own_table);
            FreeSwappedStore(psp);
            put_back();
            return int16_t(swapresult::kRedirection | (err & 0xFF));
        }
        doscall::ForceDuplicate(file, h);
        doscall::Close(file);
        mem.SetWord({psp, uint16_t(k::kStdCopies + 2 * h)}, copy);
    }
    for (uint16_t i = 0; i < 6; ++i) {
        mem.SetByte({psp, uint16_t(k::kEntries5 + i)}, mem.Byte(table + uint16_t(5 + i)));
        mem.SetByte(table + uint16_t(5 + i), 0xFF);
    }

    const uint16_t env_seg = env.empty() ? 0 : uint16_t(psp + k::kParagraphs);
    if (env_seg) mem.Write({env_seg, 0}, env.data(), env.size());
    mem.SetWord({psp, k::kExecBlock}, env_seg);
    mem.SetFar({psp, k::kExecBlock + 2}, {psp, k::kTail});
    mem.SetFar({psp, k::kExecBlock + 6}, {psp, k::kFcb1});
    mem.SetFar({psp, k::kExecBlock + 10}, {psp, k::kFcb2});
    mem.SetByte({psp, k::kEmptyLine}, 0);
    mem.SetByte({psp, k::kEmptyLine + 1}, '\r');
    mem.SetByte({psp, k::kTail}, uint8_t(tail.size()));
    mem.Write({psp, k::kTail + 1}, tail.data(), tail.size());
    mem.SetByte({psp, uint16_t(k::kTail + 1 + tail.size())}, '\r');
    mem.WriteAsciiz({psp, k::kProgram}, program);
    FarPtr rest = doscall::ParseName({psp, k::kTail + 1}, {psp, k::kFcb1});
    doscall::ParseName(rest, {psp, k::kFcb2});

    // The runtime of this PC takes over no interrupt vectors of its own, so only interrupt 0
    // is the kernel's to save and point at its IRET.
    EnterKernel(psp);

    RestoreHandleTable(psp, own_table);
    pc::TheCpu().SetVector(0, mem.Far({psp, k::kInt0}));
    int16_t result;
    if (mem.Word({psp, k::kExecFlags}) & Registers::kCarry)
        result = int16_t(swapresult::kExecFailed | (mem.Word({psp, k::kExecAx}) & 0xFF));
    else
        result = int16_t(doscall::Call(0x4D00).ax);
    put_back();
    return result;
}

}  // namespace

namespace {

// The PC's extension service: hold or release a host signal that would end the program.
void AskForEnding(uint8_t function) {
    pc::Registers r;
    r.set_ah(pc::extension::kService);
    r.set_al(function);
    pc::Intr(0x2F, r);
}

}  // namespace

EndingHold::EndingHold() {
    AskForEnding(pc::extension::kHoldEnding);
}
EndingHold::~EndingHold() {
    AskForEnding(pc::extension::kReleaseEnding);
}

void LauncherInit() {
    g_interpreter = "";
    g_interpreter_args = "";
    g_critical_error = false;
    InstallKernelEntries();
    g_critical_handler = pc::TheCpu().AddHandler([](Registers& r) {
        g_critical_error = true;
        r.set_al(0);  // ignore
    });
    g_text = LauncherData() + 48;
    doscall::DosCallsInit(LauncherData() + 48 + 256 + 256);
}

const PStr& InterpreterPath() {
    return g_interpreter;
}

const pc::PString<128>& InterpreterArgs() {
    return g_interpreter_args;
}

// Wraps ResolveInner between saving and restoring vector 24h; nothing may return between the two,
// or the door's handler would stay installed.
int16_t ResolvePath(std::string_view text, bool directory_as_file, PStr& path) {
    FarPtr old = doscall::GetVector(0x24);
    doscall::SetVector(0x24, g_critical_handler);
    g_critical_error = false;

    std::string out;
    int16_t result = ResolveInner(text, directory_as_file, out);

    doscall::SetVector(0x24, old);
    // A critical error overrides whatever was found, since an ignored disk error can leave a
    // plausible but wrong answer.
    if (g_critical_error) result = pathresult::kCriticalError;
    if (result >= 0 && out.size() > 255) result = pathresult::kTooLong;
    path = result < 0 ? std::string() : out;
    return result;
}

// Returns 1 for a program, 2 for a batch file, 3 for the interpreter itself when the name is
// empty, 0 when nothing was found, or a negative pathresult. The name is replaced by the full path
// only for 1 and 2.
int16_t FindProgram(PStr& name) {
    if (name.empty()) return g_interpreter.empty() ? pathresult::kNoInterpreter : 3;
    PStr full;
    int16_t r = ResolvePath(name, true, full);
    if (r < 0) return r;
    if ((r & pathflag::kWildcards) || !(r & pathflag::kName)) return pathresult::kBadName;
    const bool has_extension = r & pathflag::kExtension;
    PStr found;
    int16_t kind = TryCandidates(full.str(), has_extension, found);
    // PATH is searched only for a bare name; a drive or directory in the name pins the place.
    if (kind == 0 && !(r & (pathflag::kDrive | pathflag::kDirectory))) {
        std::string path = EnvGet("PATH").str();
        std::string bare(SkipBlanks(name.view()));
        for (size_t i = 0; kind == 0 && i <= path.size();) {
            size_t j = path.find(';', i);
            if (j == std::string::npos) j = path.size();
            std::string entry = path.substr(i, j - i);
            i = j + 1;
            if (entry.empty()) continue;
            // "C:\DOS" becomes "C:\DOS\" so that the bare name can be appended.
            if (entry.back() != '\\' && entry.back() != '/') entry += '\\';
            PStr probe;
            // An entry that cannot be resolved, such as a missing directory, is passed over and
            // does not end the search.
            if (ResolvePath(entry + bare, true, probe) < 0) continue;
            kind = TryCandidates(entry + bare, has_extension, found);
        }
    }
    if (kind > 0) name = found;
    return kind;
}

bool FindComspec() {
    if (!g_interpreter.empty()) return true;
    const PStr value = EnvGet("COMSPEC");
    std::string comspec(SkipBlanks(value.view()));
    // "C:\DOS\COMMAND.COM /E:512" splits at the blank into the path and the arguments "/E:512 ".
    // The slash is a separator too, so the blank may be missing.
    size_t cut = comspec.find_first_of(kSeparators);
    PStr name = comspec.substr(0, cut);
    std::string args;
    if (cut != std::string::npos) {
        args = std::string(SkipBlanks(std::string_view(comspec).substr(cut)));
        // 127 characters and the added blank just fill the 128 of g_interpreter_args; the blank
        // keeps the arguments apart from what follows.
        if (args.size() > 127) args.resize(127);
        if (!args.empty()) args += ' ';
    }
    if (name.empty() || FindProgram(name) <= 0) {
        name = "COMMAND.COM";
        // These arguments belonged to the interpreter named in COMSPEC, so they are not passed on
        // to the fallback.
        args.clear();
        if (FindProgram(name) <= 0) return false;
    }
    g_interpreter = name;
    g_interpreter_args = args;
    return true;
}

// For "/a <in.txt >>out.txt", handle 0 gets "in.txt", handle 1 gets "out.txt" with append, and the
// tail becomes "/a ". The tail is cut at the first redirection sign, so ordinary arguments have to
// stand before it.
int16_t TakeRedirections(std::string& tail, Redirections& r) {
    r = {};
    const size_t first = tail.find_first_of("<>");
    if (first == std::string::npos) return 0;
    const size_t n = tail.size();
    size_t i = first;
    for (;;) {
        // A plain ">" means handle 1, "<" means 0 and ">&" means 2; a further ">" then asks for
        // append.
        int h = 1;
        if (tail[i] == '<') {
            h = 0;
            ++i;
        } else if (++i < n && tail[i] == '&') {
            h = 2;
            ++i;
        }
        bool append = i < n && tail[i] == '>';
        if (append) ++i;
        while (i < n && Blank(tail[i])) ++i;
        size_t start = i;
        while (i < n && !std::strchr(kSeparators, tail[i])) ++i;
        if (i == start || !r.name[h].empty()) return swapresult::kRedirection;
        r.name[h] = std::string_view(tail).substr(start, i - start);
        r.append[h] = append;
        while (i < n && Blank(tail[i])) ++i;
        if (i < n && (tail[i] == '<' || tail[i] == '>')) continue;
        tail.resize(first);
        return 0;
    }
}

// Counts the character at position up to 'Z' and then moves left, skipping the dot. "ZEPHOR.SWP"
// goes to ".SWQ" and on to ".SWZ", then ".SXZ"; after ".ZZZ" the 'R' before the dot is next. The
// caller keeps position between calls.
void NextSwapName(std::string& name, size_t& position) {
    if (name.empty()) return;
    if (position >= name.size()) position = name.size() - 1;
    if (uint8_t(name[position]) >= 'Z' && position > 0) {
        --position;
        if (name[position] == '.' && position > 0) --position;
    }
    name[position] = char(name[position] + 1);
}

int16_t SwapExec(std::string_view program, std::string_view tail_in, uint16_t flags,
                 uint16_t threshold, bool pass_environment) {
    // Every call swaps: an unswapped run is not built, so the threshold (0xFFFF, always swap,
    // from the door's only caller) changes nothing.
    (void)threshold;
    EndingHold hold;
    // The result is ignored because a COM or EXE file runs without an interpreter; the batch and
    // empty-name cases check for it below.
    FindComspec();
    PStr name = program;
    int16_t kind = FindProgram(name);
    // Kind 0 gives plain kNotFound, and an error of -n puts n in the low byte, where
    // SwapResultText uses it to pick the reason.
    if (kind <= 0) return int16_t(swapresult::kNotFound | -kind);
    std::string tail(tail_in);
    if (kind >= 2) {
        if (g_interpreter.empty()) return swapresult::kNoInterpreter;
        std::string front = g_interpreter_args.str();
        // With no interpreter arguments, C:\GO.BAT and the tail "1 2" become "/c C:\GO.BAT 1 2".
        // An empty program name gets no "/c", so the interpreter starts with the tail alone.
        if (kind == 2) front += "/c " + name.str() + " ";
        tail = front + tail;
        name = g_interpreter;
    }
    Redirections redir;
    // Done before the length check, so the redirections do not count towards the 126 characters.
    if (int16_t err = TakeRedirections(tail, redir)) return err;
    if (tail.size() > kTailMax) return swapresult::kTailTooLong;
    if (name.size() > k::kProgramMax) return int16_t(swapresult::kNotFound | -pathresult::kTooLong);

    std::string env;
    // Without a private copy there is nothing to build, and the child gets the door's own
    // environment.
    const bool pass_copy = pass_environment && HaveEnvCopy();
    if (pass_copy) {
        env = EnvCopyBlock();
        if (env.size() > kEnvironmentMax) return swapresult::kNoEnvironmentMemory;
    }

    std::vector<std::string> dirs;
    if (flags & swapflag::kFile) {
        dirs = SwapDirectories();
        if (dirs.empty()) flags &= ~swapflag::kFile;
    }
    // DOS creates unique file names from version 3 on; below that the name is searched for here.
    const bool unique = doscall::Call(0x3000).al() >= 3;
    if ((flags & swapflag::kFile) && unique) flags |= swapflag::kUniqueName;
    if (!pass_copy) flags |= swapflag::kKeepEnvironment;

    SwapPlan plan;
    if (!PlanSwap(flags, plan)) return swapresult::kChainBroken;
    SwapStore store;
    int16_t err = -1;
    for (size_t i = 0;; ++i) {
        uint16_t f = flags;
        // EMS and XMS were already tried in the first round, so the later rounds only move the
        // swap file to the next directory.
        if (i > 0) f &= ~(swapflag::kEms | swapflag::kXms);
        std::string file_name;
        if (i < dirs.size() && unique) {
            // Only the directory with its closing backslash is given, as DOS appends the file
            // name.
            file_name = dirs[i];
        } else if (i < dirs.size()) {
            file_name = dirs[i] + "ZEPHOR.SWP";
            size_t position = file_name.size() - 1;
            while (FindEntry(file_name) >= 0) NextSwapName(file_name, position);
            if (file_name.size() > k::kFileSwapNameMax) f &= ~swapflag::kFile;
        }
        err = PrepareSwapStore(f, plan, file_name, store);
        // Only -1 leads to another directory; success, any other error or the end of the list
        // stops the loop. An empty list still gets one round for EMS and XMS.
        if (err != -1 || i + 1 >= dirs.size()) break;
    }
    // The negated error goes into the low byte, so -1 is returned as 0x0101.
    if (err) return int16_t(0x0100 | -err);
    return RunSwapped(plan, store, name.str(), tail, redir, env);
}

std::string SwapResultText(int16_t result) {
    const uint8_t low = uint8_t(result & 0xFF);
    switch (uint16_t(result) >> 8) {
        // A child's own ending can have these high bytes as well, so only two exact values get a
        // text and the others give an empty string.
        case 0x00:
        case 0x01:
            if (result == swapresult::kNoSwapMethod)
                return "no room to swap the door out: no EMS, no XMS, and no swap file could be "
                       "made in TMP, TEMP, the current directory or the root";
            if (result == swapresult::kKernelInResidentArea)
                return "the launcher's kernel would lie in the resident area";
            return "";
        case 0x02: {
            static const char* const kWhy[] = {
                "program not found",        "unreadable drive",      "path not found",
                "bad program name",         "bad drive letter",      "path too long for DOS",
                "critical error searching", "no command interpreter"};
            // The bound keeps a detail beyond the eight reasons from reading past the table.
            return low < 8 ? kWhy[low] : "bad program name";
        }
        case 0x03:
            return "EXEC failed with DOS error " + std::to_string(low);
        case 0x04:
            return "no memory for the child's environment";
        case 0x05:
            return low == 0   ? "no swap method recorded"
                   : low == 1 ? "the memory chain did not hold the door's blocks"
                              : "writing the swap store failed";
        case 0x06:
            return low == 0 ? "redirection without a file name, or a handle redirected twice"
                            : "a redirection's file did not open (DOS error " +
                                  std::to_string(low) + ")";
        case 0x07:
            return "the command line is longer than DOS's 126 characters";
        case 0x08:
            return "ended by host signal " + std::to_string(low);
        default:
            return "launcher result " + std::to_string(result);
    }
}
