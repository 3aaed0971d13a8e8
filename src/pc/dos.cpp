#include "pc/dos.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "pc/dos_internal.h"
#include "pc/runtime.h"

namespace pc {

using namespace dosimpl;

namespace {

constexpr size_t kEnvironmentLimit = 32768;
// DOS passes at most 126 characters of parameters: the tail holds a length byte, the
// characters and a CR in the 128 bytes from PSP:0080h.
constexpr size_t kTailLimit = 126;

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// The name DOS gives the program's block: the file name without its extension.
std::string BlockName(const std::string& program_path) {
    // A path without a slash is kept whole, since npos + 1 is 0. The name is then cut at its first
    // dot: "/games/Door.v2.exe" gives "DOOR".
    std::string base = program_path.substr(program_path.find_last_of('/') + 1);
    base = base.substr(0, base.find('.'));
    std::string name;
    for (char c : base.substr(0, 8)) name += Upper(c);
    return name;
}

// A file name parsed into a file control block as INT 21h 29h does it; the PSP's two FCBs
// are filled the same way from the first two parameters. Flags: bit 0 skips one leading
// separator, bits 1, 2 and 3 keep the FCB's drive, name and extension when the text has none.
struct Parsed {
    // Characters consumed, leading blanks included; function 29h moves SI on by this much.
    size_t used;
    uint8_t al;  // 0 plain, 1 wildcards, 0xFF a drive that does not exist
};

Parsed ParseFileName(Memory& mem, std::string_view s, FarPtr fcb, uint8_t flags,
                     const std::map<char, std::string>& drives) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // strchr also finds a string's closing zero, so a zero character has to be ruled out first.
    auto separator = [](char c) { return c != 0 && std::strchr(":.;,=+", c); };
    auto terminator = [](char c) {
        return uint8_t(c) < 0x21 || std::strchr(".\"/\\[]:|<>+=;,", c);
    };
    size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    if (flags & 0x01) {
        if (i < s.size() && separator(s[i])) ++i;
        while (i < s.size() && blank(s[i])) ++i;
    }
    uint8_t al = 0;
    if (i + 1 < s.size() && s[i + 1] == ':' && std::isalpha(uint8_t(s[i]))) {
        char letter = Upper(s[i]);
        // An FCB counts drives from 1 for A, and 0 means the current drive. A letter that is not
        // in the table is stored all the same and the parsing goes on; only the result tells of
        // it.
        mem.SetByte(fcb, uint8_t(letter - 'A' + 1));
        if (!drives.count(letter)) al = 0xFF;
        i += 2;
    } else if (!(flags & 0x02)) {
        mem.SetByte(fcb, 0);
    }
    // Reads up to the next terminator. Characters past the width are consumed but dropped, so the
    // text after a long name is still found in its place.
    auto field = [&](uint16_t at, size_t width, bool keep_if_none) {
        std::string v;
        size_t start = i;
        for (; i < s.size() && !terminator(s[i]); ++i) {
            // A star fills the rest of the field with question marks, and what follows it up to
            // the terminator finds no room.
            if (s[i] == '*')
                v.resize(width, '?');
            else if (v.size() < width)
                v += Upper(s[i]);
        }
        if (i == start && keep_if_none) return;
        v.resize(width, ' ');
        // The test of al keeps FFh for a missing drive even when the name holds wildcards.
        if (v.find('?') != std::string::npos && al == 0) al = 1;
        mem.Write(fcb + at, v.data(), width);
    };
    field(1, 8, flags & 0x04);
    if (i < s.size() && s[i] == '.') {
        ++i;
        // A dot counts as an extension even with nothing after it, so "FOO." blanks the field
        // whatever bit 3 says.
        field(9, 3, false);
    } else if (!(flags & 0x08)) {
        mem.Write(fcb + 9, "   ", 3);
    }
    return {i, al};
}

// A program searches COMSPEC as a DOS path (a host path's "/" ends the name there), so a
// host that names no interpreter in DOS form gets the one shipped next to the program.
void WithBundledComspec(host::Files& files, std::vector<std::string>& env,
                        const std::string& program_path, const auto& dos_form) {
    auto it = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.rfind("COMSPEC=", 0) == 0; });
    if (it != env.end()) {
        std::string v = it->substr(8);
        size_t start = v.find_first_not_of(" \t");
        if (start != std::string::npos && start + 1 < v.size() && v[start + 1] == ':' &&
            std::isalpha(uint8_t(v[start])) && v.find('/') == std::string::npos)
            return;
    }
    std::string dir = program_path.substr(0, program_path.find_last_of('/') + 1);
    std::string bundled = (dir.empty() ? std::string("./") : dir) + "command.com";
    if (!files.IsExecutable(bundled)) return;
    if (std::string real; files.RealPath(bundled, real) == 0) bundled = real;
    std::string value = "COMSPEC=" + dos_form(bundled);
    if (it != env.end()) env.erase(it);
    // First, so that an environment too large for DOS loses something else.
    env.insert(env.begin(), value);
}

// A DOS program knows the time zone only from TZ in the form its runtime reads, a rule with
// the offsets and the daylight-saving changes; a host's zone name becomes its rule. made is
// the entry the PC put there, host the host's entry it replaced ("" for none).
void WithDosZone(std::vector<std::string>& env, const MachineConfig& config, std::string& made,
                 std::string& host) {
    auto it = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.rfind("TZ=", 0) == 0; });
    std::string zone = it != env.end() ? it->substr(3) : ":" + config.local_zone;
    if (it == env.end() && config.local_zone.empty()) return;
    std::string rule = HostZoneRule(zone, config.zone_dir);
    // Already a rule, or no rule to be had: a name DOS cannot read is UTC to it, as a zone it
    // cannot find is to the host.
    if (rule.empty() || rule == zone) return;
    made = "TZ=" + rule;
    if (it != env.end()) {
        host = *it;
        *it = made;
    } else {
        env.push_back(made);
    }
}

uint16_t Paragraphs(size_t bytes) {
    // Rounds up: 16 bytes take one paragraph, 17 take two.
    return uint16_t((bytes + 15) / 16);
}

}  // namespace

Dos::Dos(Machine& m, const MachineConfig& config) : impl_(std::make_unique<Impl>(m)), m_(m) {
    Memory& mem = m.mem();
    impl_->drives = DriveTable(config.drives);
    // Short DOS names for a deep (or blank-holding) current directory and program directory,
    // so that COMSPEC and the launcher's paths fit what DOS takes.
    KeepCurrentDirectoryShort();
    if (config.program_path.starts_with('/'))
        impl_->KeepShort(config.program_path.substr(0, config.program_path.find_last_of('/')));

    // The environment: NAME=value strings, an empty string, the word 1 and the program's
    // path. The host's PATH separates with ":", DOS with ";".
    std::string strings;
    std::string program = impl_->DosFormOf(config.program_path);
    size_t tail = 2 + 2 + program.size() + 1;
    std::vector<std::string> environment = config.environment;
    std::string left_out;
    WithBundledComspec(impl_->host_files, environment, config.program_path,
                       [this](const std::string& p) { return impl_->DosFormOf(p); });
    WithDosZone(environment, config, impl_->zone_dos, impl_->zone_host);
    for (const std::string& e : environment) {
        size_t eq = e.find('=');
        if (e.empty() || eq == std::string::npos || eq == 0) continue;
        std::string s = e;
        if (s.compare(0, eq + 1, "PATH=") == 0) std::replace(s.begin() + 5, s.end(), ':', ';');
        if (strings.size() + s.size() + 1 + tail > kEnvironmentLimit) {
            left_out += (left_out.empty() ? "" : " ") + s.substr(0, eq);
            continue;
        }
        strings += s;
        strings += '\0';
    }
    if (!left_out.empty())
        std::fprintf(stderr, "PC: the environment is larger than DOS's 32 KB; left out: %s\n",
                     left_out.c_str());
    if (strings.empty()) strings += '\0';  // an empty environment is still two zeros
    strings += '\0';
    strings += '\x01';
    strings += '\0';
    strings += program;
    strings += '\0';

    const uint16_t env_mcb = arena::kFirstMcb;
    const uint16_t env = env_mcb + 1;
    const uint16_t env_size = Paragraphs(strings.size());
    const uint16_t psp_mcb = uint16_t(env + env_size);
    psp_ = uint16_t(psp_mcb + 1);
    const uint16_t free_mcb = uint16_t(psp_ + arena::kProgramBlockParagraphs);

    mem.SetWord(arena::kListOfLists + uint16_t(-2), arena::kFirstMcb);
    WriteMcb(mem, env_mcb, 'M', psp_, env_size);
    mem.Write({env, 0}, strings.data(), strings.size());
    WriteMcb(mem, psp_mcb, 'M', psp_, arena::kProgramBlockParagraphs,
             BlockName(config.program_path));
    WriteMcb(mem, free_mcb, 'Z', 0, uint16_t(arena::kEnd - free_mcb - 1));

    // The PSP.
    for (uint16_t i = 0; i < 256; ++i) mem.SetByte({psp_, i}, 0);
    mem.SetByte({psp_, 0x00}, 0xCD);
    mem.SetByte({psp_, 0x01}, 0x20);
    mem.SetWord({psp_, 0x02}, free_mcb);  // the first segment past the program's block
    m.cpu().SetVector(0x20, m.cpu().AddHandler([](Registers&) { rt::Halt(0); }));
    mem.SetFar({psp_, 0x0A}, m.cpu().Vector(0x22));
    mem.SetFar({psp_, 0x0E}, m.cpu().Vector(0x23));
    mem.SetFar({psp_, 0x12}, m.cpu().Vector(0x24));
    mem.SetWord({psp_, 0x16}, psp_);  // no parent: the door is the first program
    for (uint16_t i = 0; i < kHandleTableSize; ++i)
        mem.SetByte({psp_, uint16_t(0x18 + i)}, i < 5 ? uint8_t(i) : kUnusedHandle);
    mem.SetWord({psp_, 0x2C}, env);
    mem.SetWord({psp_, 0x32}, kHandleTableSize);
    mem.SetFar({psp_, 0x34}, {psp_, 0x18});
    mem.SetByte({psp_, 0x50}, 0xCD);
    mem.SetByte({psp_, 0x51}, 0x21);
    mem.SetByte({psp_, 0x52}, 0xCB);
    for (size_t i = 0; i < 2; ++i)
        ParseFileName(mem, config.args.size() > i ? config.args[i] : std::string_view{},
                      {psp_, uint16_t(0x5C + 16 * i)}, 0, impl_->drives);
    std::string params;
    for (const std::string& a : config.args) {
        if (!params.empty()) params += ' ';
        params += a;
    }
    if (params.size() > kTailLimit) params.resize(kTailLimit);
    mem.SetByte({psp_, 0x80}, uint8_t(params.size()));
    mem.Write({psp_, 0x81}, params.data(), params.size());
    mem.SetByte({psp_, uint16_t(0x81 + params.size())}, '\r');

    dta_ = {psp_, 0x80};
    impl_->psp = psp_;
    impl_->env = env;
    impl_->data_next = uint16_t(psp_ + arena::kKernelParagraphs);
    impl_->data_end = free_mcb;
    impl_->InstallStandardFiles();
}

Dos::~Dos() = default;

uint16_t Dos::EnvironmentSegment() const {
    // Read from the PSP each time, so a program that changes this word changes the answer.
    return m_.mem().Word({psp_, 0x2C});
}

// Hands out whole paragraphs from the bottom of the data area, so each piece starts at offset 0 of
// its own segment. Size 0 still takes one paragraph, which keeps two results from being equal.
// When the area is used up it throws and leaves data_next as it was.
FarPtr Dos::AllocateProgramData(uint16_t size) {
    uint16_t paras = std::max<uint16_t>(1, Paragraphs(size));
    if (impl_->data_end - impl_->data_next < paras) throw std::bad_alloc();
    FarPtr p{impl_->data_next, 0};
    impl_->data_next = uint16_t(impl_->data_next + paras);
    return p;
}

// --- INT 21h -------------------------------------------------------------------------------

namespace {

void Succeed(Registers& r) {
    // AX is left alone, so services without a result do not disturb it.
    r.SetCarry(false);
}
void Fail(Registers& r, uint16_t err) {
    r.ax = err;
    r.SetCarry(true);
}
void Result(Registers& r, uint16_t err) {
    if (err)
        Fail(r, err);
    else
        Succeed(r);
}
// Success leaves a value in AX; failure the error.
void Result(Registers& r, uint16_t err, uint16_t ax) {
    if (!err) r.ax = ax;
    Result(r, err);
}

}  // namespace

void Dos::Int21(Registers& r) {
    Memory& mem = m_.mem();
    auto path_at = [&](FarPtr p) { return mem.ReadAsciiz(p, 255); };
    switch (r.ah()) {
        case 0x19:
            r.set_al(uint8_t(impl_->CurrentDrive() - 'A'));
            break;
        case 0x1A:
            dta_ = r.DsDx();
            break;
        case 0x25:
            m_.cpu().SetVector(r.al(), r.DsDx());
            break;
        case 0x29: {
            std::string text = mem.ReadAsciiz(r.DsSi(), 255);
            Parsed p = ParseFileName(mem, text, r.EsDi(), r.al(), impl_->drives);
            r.si = uint16_t(r.si + p.used);
            r.set_al(p.al);
            break;
        }
        case 0x2A: {
            LocalTime t = m_.clock().Now();
            r.cx = uint16_t(t.year);
            r.set_dh(uint8_t(t.month));
            r.set_dl(uint8_t(t.day));
            r.set_al(uint8_t(t.day_of_week));
            break;
        }
        case 0x2C: {
            LocalTime t = m_.clock().Now();
            r.set_ch(uint8_t(t.Hour()));
            r.set_cl(uint8_t(t.Minute()));
            r.set_dh(uint8_t(t.Second()));
            r.set_dl(uint8_t(t.Hundredths()));
            break;
        }
        case 0x2F:
            r.es = dta_.seg;
            r.bx = dta_.off;
            break;
        case 0x30:
            r.ax = 0x0005;  // DOS 5.0
            r.bx = 0xFF00;
            r.cx = 0;
            break;
        case 0x35: {
            FarPtr v = m_.cpu().Vector(r.al());
            r.es = v.seg;
            r.bx = v.off;
            break;
        }
        case 0x3B: {
            std::string host;
            uint16_t err = impl_->Resolve(path_at(r.DsDx()), host);
            if (!err && impl_->host_files.ChangeDirectory(host) != 0) err = doserr::kPathNotFound;
            Result(r, err);
            break;
        }
        case 0x3C:
        case 0x3D:
        case 0x5B: {
            uint16_t h = 0;
            uint16_t err = r.ah() == 0x3D   ? Open(path_at(r.DsDx()), r.al(), h)
                           : r.ah() == 0x3C ? Create(path_at(r.DsDx()), uint8_t(r.cx), h)
                                            : impl_->CreateFile(path_at(r.DsDx()), uint8_t(r.cx),
                                                                CreateHow::kNew, h, nullptr);
            Result(r, err, h);
            break;
        }
        case 0x3E:
            Result(r, Close(r.bx));
            break;
        case 0x3F: {
            std::vector<uint8_t> buf(r.cx);
            uint16_t done = 0;
            uint16_t err = Read(r.bx, buf.data(), r.cx, done);
            if (err)
                Fail(r, err);
            else {
                if (done) mem.Write(r.DsDx(), buf.data(), done);
                r.ax = done;
                Succeed(r);
            }
            break;
        }
        case 0x40: {
            std::vector<uint8_t> buf(r.cx);
            if (r.cx) mem.Read(r.DsDx(), buf.data(), r.cx);
            uint16_t done = 0;
            uint16_t err = Write(r.bx, buf.data(), r.cx, done);
            Result(r, err, done);
            break;
        }
        case 0x41:
            Result(r, Delete(path_at(r.DsDx())));
            break;
        case 0x42: {
            uint32_t pos = 0;
            uint16_t err = Seek(r.bx, int32_t((uint32_t(r.cx) << 16) | r.dx), r.al(), pos);
            if (err)
                Fail(r, err);
            else {
                r.ax = uint16_t(pos);
                r.dx = uint16_t(pos >> 16);
                Succeed(r);
            }
            break;
        }
        case 0x43: {
            std::string path = path_at(r.DsDx());
            if (r.al() == 0) {
                uint8_t a = 0;
                uint16_t err = GetAttributes(path, a);
                if (err)
                    Fail(r, err);
                else {
                    r.cx = a;
                    Succeed(r);
                }
            } else if (r.al() == 1) {
                Result(r, impl_->SetAttributes(path, uint8_t(r.cx)));
            } else {
                Fail(r, doserr::kInvalidFunction);
            }
            break;
        }
        case 0x44: {
            uint16_t info = 0;
            uint16_t err = impl_->Ioctl(r.al(), r.bx, r.bl(), info);
            if (err)
                Fail(r, err);
            else {
                r.dx = info;
                Succeed(r);
            }
            break;
        }
        case 0x45: {
            uint16_t h = 0;
            uint16_t err = impl_->Duplicate(r.bx, h);
            Result(r, err, h);
            break;
        }
        case 0x46:
            Result(r, impl_->ForceDuplicate(r.bx, r.cx));
            break;
        case 0x47: {
            std::string dir;
            uint16_t err = impl_->DriveDirectory(r.dl(), dir);
            if (err)
                Fail(r, err);
            else {
                if (dir.size() > 63) dir.resize(63);
                mem.WriteAsciiz(r.DsSi(), dir);
                r.ax = 0x0100;
                Succeed(r);
            }
            break;
        }
        case 0x48: {
            uint16_t seg = 0, largest = 0;
            uint16_t err = impl_->arena.Allocate(r.bx, psp_, seg, largest);
            if (err) {
                Fail(r, err);
                r.bx = largest;
            } else {
                r.ax = seg;
                Succeed(r);
            }
            break;
        }
        case 0x49:
            Result(r, impl_->arena.Free(r.es));
            break;
        case 0x4A: {
            uint16_t largest = 0;
            uint16_t err = impl_->arena.Resize(r.es, r.bx, largest);
            Result(r, err);
            if (err == doserr::kNotEnoughMemory) r.bx = largest;
            break;
        }
        case 0x4B: {
            if (r.al() != 0) {
                Fail(r, doserr::kInvalidFunction);
                break;
            }
            FarPtr block = r.EsBx();
            FarPtr tail_at = mem.Far(block + 2);
            uint8_t n = std::min<uint8_t>(mem.Byte(tail_at), kTailLimit);
            std::string tail(n, '\0');
            if (n) mem.Read(tail_at + 1, tail.data(), n);
            uint16_t err = Exec(path_at(r.DsDx()), mem.Word(block), tail);
            Result(r, err);
            if (!err) r.ax = 0;
            break;
        }
        case 0x4C:
            rt::Halt(r.al());
        case 0x4D:
            r.ax = TakeChildResult();
            break;
        case 0x4E:
        case 0x4F: {
            uint16_t err =
                r.ah() == 0x4E ? FindFirst(path_at(r.DsDx()), uint8_t(r.cx)) : FindNext();
            Result(r, err);
            if (!err) r.ax = 0;
            break;
        }
        case 0x51:
        case 0x62:
            r.bx = psp_;
            break;
        case 0x52:
            r.es = arena::kListOfLists.seg;
            r.bx = arena::kListOfLists.off;
            break;
        case 0x57: {
            if (r.al() != 0) {
                Fail(r, doserr::kInvalidFunction);
                break;
            }
            uint16_t time = 0, date = 0;
            uint16_t err = GetFileTime(r.bx, time, date);
            Result(r, err);
            if (!err) {
                r.cx = time;
                r.dx = date;
            }
            break;
        }
        case 0x71:
            // The long-name services this DOS gives: find first, find next, find close.
            if (r.al() == 0x4E) {
                uint16_t h = 0;
                uint16_t err = FindFirstLong(path_at(r.DsDx()), r.cl(), r.EsDi(), h);
                Result(r, err, h);
            } else if (r.al() == 0x4F) {
                Result(r, FindNextLong(r.bx, r.EsDi()), r.ax);
            } else if (r.al() == 0xA1) {
                Result(r, FindCloseLong(r.bx));
            } else {
                Fail(r, 0x7100);  // "not supported", as DOS without long names answers
            }
            break;
        case 0x5F: {
            // Redirect a device (03h) for a disk (BL 4): DS:SI the local name ("X:"), ES:DI
            // what it leads to, which on this PC is a directory: a DOS path or a host path.
            if (r.al() != 0x03 || r.bl() != 0x04) {
                Fail(r, doserr::kInvalidFunction);
                break;
            }
            std::string local = mem.ReadAsciiz(r.DsSi(), 16);
            std::string target = mem.ReadAsciiz(r.EsDi(), 1024);
            std::string host;
            host::FileStatus st;
            if (local.size() != 2 || local[1] != ':' || !std::isalpha(uint8_t(local[0]))) {
                Fail(r, doserr::kInvalidDrive);
            } else if (impl_->Resolve(target, host) || impl_->host_files.StatusOf(host, st) != 0 ||
                       !st.IsDirectory()) {
                Fail(r, doserr::kPathNotFound);
            } else if (!impl_->AddAlias(host, Upper(local[0]))) {
                Fail(r, doserr::kDuplicateRedirection);
            } else {
                Succeed(r);
            }
            break;
        }
        case 0x5A: {
            uint16_t h = 0;
            std::string made;
            uint16_t err =
                impl_->CreateFile(path_at(r.DsDx()), uint8_t(r.cx), CreateHow::kUnique, h, &made);
            if (err)
                Fail(r, err);
            else {
                mem.WriteAsciiz(r.DsDx(), made);
                r.ax = h;
                Succeed(r);
            }
            break;
        }
        default:
            Fail(r, doserr::kInvalidFunction);
            break;
    }
}

}  // namespace pc
