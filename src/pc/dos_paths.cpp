// DOS paths on the host: drive letters, both separators, names that match without regard to
// case; the file search on the DTA and the attributes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pc/dos.h"
#include "pc/dos_internal.h"

namespace pc {

using namespace dosimpl;

namespace {

// Searches that the program started and has not run to their end; a program that abandons
// searches does not grow the table without bound.
constexpr size_t kMaxSearches = 256;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The first name of a DOS path, taken off it with the separator after it (empty between two
// separators).
std::string_view TakeName(std::string_view& p) {
    size_t end = 0;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    std::string_view name = p.substr(0, end);
    p.remove_prefix(end < p.size() ? end + 1 : end);
    return name;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Names the same but for the case of their ASCII letters, as DOS compares names.
bool SameNameButCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Upper(x) == Upper(y); });
}

// The separator goes in only where dir lacks one: "/" and "bin" give "/bin", not "//bin".
std::string Join(const std::string& dir, std::string_view name) {
    std::string s = dir;
    if (s.empty() || s.back() != '/') s += '/';
    s += name;
    return s;
}

// The part of host below root, "" for root itself; false when host is not under root.
bool Below(const std::string& root, const std::string& host, std::string& rest) {
    // The root "/" already ends in its separator, so the check further down would look for a
    // second one and turn "/home" away. host must not be empty here, because substr(1) runs before
    // the test.
    if (root == "/") {
        rest = host.substr(1);
        return host.starts_with('/');
    }
    if (!host.starts_with(root)) return false;
    if (host.size() == root.size()) {
        rest.clear();
        return true;
    }
    // The match must end at a component boundary, or "/srv/dos2" would count as lying below
    // "/srv/dos".
    if (host[root.size()] != '/') return false;
    rest = host.substr(root.size() + 1);
    return true;
}

// The entry of dir that is name: the exact spelling if it exists, else the first (in byte
// order, so the choice does not depend on the directory's order) that differs only in case,
// else the name as given, so that creating it makes it with that spelling.
std::string MatchComponent(host::Files& files, const std::string& dir, std::string_view name) {
    std::string exact = Join(dir, name);
    host::FileStatus st;
    if (files.StatusOf(exact, st, false) == 0) return exact;
    std::string best;
    files.ListDirectory(dir, [&](std::string_view entry) {
        if (!SameNameButCase(entry, name)) return;
        if (best.empty() || best > entry) best = entry;
    });
    return best.empty() ? exact : Join(dir, best);
}

// dir joined with the DOS path p when every part of p is a name the host has in exactly that
// spelling, which is what matching each part in turn would find; last is p's last name. False
// when p has a ".." (which goes up lexically, not through links) or a part needs a search.
bool ExactlyThere(host::Files& files, const std::string& dir, std::string_view p,
                  std::string& whole, std::string_view& last) {
    whole = dir;
    while (!p.empty()) {
        std::string_view name = TakeName(p);
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        whole = Join(whole, name);
        last = name;
    }
    host::FileStatus st;
    return !last.empty() && files.StatusOf(whole, st, false) == 0;
}

bool HasWildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

// Matches without recursion by remembering the last "*" and the place in the name where its run
// ends. "ABAC" against "A*C": A matches, the star first takes nothing, C fails on B and then on A,
// the star grows by one each time, and C meets the final C.
bool Glob(std::string_view n, std::string_view p) {
    size_t ni = 0, pi = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || Upper(p[pi]) == Upper(n[ni]))) {
            ++ni;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            // A mismatch after a star lets that star swallow one more character and tries the rest
            // of the pattern again from there. Earlier stars need no second try, since the latest
            // one can absorb whatever they would have.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up, so what remains of the pattern must be stars; a leftover "?" still
    // needs a character and fails.
    return pi == p.size();
}

// DOS dates and times as directory entries keep them.
uint16_t DosTime(const tm& t) {
    // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits, so odd
    // seconds round down. 13:45:30 becomes 0x6800 | 0x05A0 | 0x0F = 0x6DAF.
    return uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}
uint16_t DosDate(const tm& t) {
    // The year takes seven bits counted from 1980, so callers replace earlier years first. tm_year
    // 100, tm_mon 2 and tm_mday 15 become 20, 3 and 15, packed as 0x286F.
    return uint16_t((t.tm_year + 1900 - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

// An entry is dropped when it has one of the three bits that the caller did not ask for, so a
// hidden directory needs both bits. Read-only and archive do not exclude anything.
bool Wanted(uint8_t entry, uint8_t asked) {
    // Normal files always; hidden, system and directories only when asked for.
    return (entry & (attr::kHidden | attr::kSystem | attr::kDirectory) & ~asked) == 0;
}

}  // namespace

namespace dosimpl {

std::map<char, std::string> DriveTable(const std::map<char, std::string>& configured) {
    std::map<char, std::string> drives;
    // Set before the loop so that a configured C: replaces it. Path resolution counts on C: being
    // present, as it is the letter DosFormOf falls back to.
    drives['C'] = "/";
    for (auto& [letter, dir] : configured) {
        if (!std::isalpha(uint8_t(letter)) || dir.empty()) continue;
        // A relative directory is fixed against the working directory of this moment, so later
        // directory changes do not move the drive. Normalizing works on the text alone and does
        // not follow links.
        std::string root = std::filesystem::absolute(dir).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // Entries for "D" and "d" land on the same drive. The map yields upper case first, so the
        // lower-case entry is the one that stays.
        drives[Upper(letter)] = root;
    }
    return drives;
}

// Errors without a closer DOS equivalent become "access denied". ENOENT alone cannot tell a
// missing file from a missing directory, so callers that know the path ask MissingError instead.
uint16_t FromErrno(int e) {
    switch (e) {
        case ENOENT:
            return doserr::kFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return doserr::kPathNotFound;
        case EMFILE:
        case ENFILE:
            return doserr::kTooManyOpenFiles;
        case EBADF:
            return doserr::kInvalidHandle;
        case EEXIST:
            return doserr::kFileExists;
        default:
            return doserr::kAccessDenied;
    }
}

uint16_t MissingError(host::Files& files, const std::string& host) {
    size_t slash = host.find_last_of('/');
    std::string parent = slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
    host::FileStatus st;
    return files.StatusOf(parent, st) == 0 && st.IsDirectory() ? doserr::kFileNotFound
                                                               : doserr::kPathNotFound;
}

bool IsReadOnly(const host::FileStatus& st) {
    return st.IsRegular() && st.NoOneWrites();
}

uint8_t HostAttributes(const host::FileStatus& st, std::string_view name) {
    uint8_t a = st.IsDirectory() ? attr::kDirectory : attr::kArchive;
    // A directory that nobody may write to is read-only too, as a DOS directory can be.
    if (IsReadOnly(st) || (st.IsDirectory() && st.NoOneWrites())) a |= attr::kReadOnly;
    // The host's hidden files are the ones whose names start with a dot.
    if (name.starts_with('.') && name != "." && name != "..") a |= attr::kHidden;
    return a;
}

bool WildcardMatch(std::string_view name, std::string_view pattern) {
    if (Glob(name, pattern)) return true;
    // With "*.*", the name "README" fails the first match for want of a dot, then matches the "*"
    // that is left once ".*" is cut off. Names that contain a dot get no second try.
    return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
           Glob(name, pattern.substr(0, pattern.size() - 2));
}

}  // namespace dosimpl

uint16_t Dos::Impl::Resolve(std::string_view p, std::string& host) const {
    if (p.empty()) return doserr::kPathNotFound;
    std::string cur, floor;
    const char current = CurrentDrive();
    if (p.size() >= 2 && p[1] == ':') {
        auto it = drives.find(Upper(p[0]));
        if (!std::isalpha(uint8_t(p[0])) || it == drives.end()) return doserr::kInvalidDrive;
        p.remove_prefix(2);
        floor = it->second;
        // Only the current drive has a current directory other than its root.
        cur = !p.empty() && IsSeparator(p[0]) ? floor
              : it->first == current          ? host_files.CurrentDirectory()
                                              : floor;
    } else if (IsSeparator(p[0])) {
        cur = floor = drives.at(
            aliases.count(current) ? DosFormOf(host_files.CurrentDirectory(), false)[0] : current);
    } else {
        cur = host_files.CurrentDirectory();
        std::string rest;
        const char home = aliases.count(current) ? DosFormOf(cur, false)[0] : current;
        floor = Below(drives.at(home), cur, rest) ? drives.at(home) : "/";
    }
    std::string_view last;
    // A path spelled as the host spells it, with no "..", needs no search component by
    // component: one look at the whole of it finds every part at once.
    if (std::string whole; ExactlyThere(host_files, cur, p, whole, last)) {
        cur = std::move(whole);
        p = {};
    }
    while (!p.empty()) {
        std::string_view name = TakeName(p);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (cur.size() > floor.size()) {
                cur.erase(cur.find_last_of('/'));
                if (cur.empty()) cur = "/";
            }
            continue;
        }
        cur = MatchComponent(host_files, cur, name);
        last = name;
    }
    // The NUL device is in every directory, with any extension, as on DOS.
    std::string_view base = last.substr(0, last.find('.'));
    host = SameNameButCase(base, "NUL") ? "/dev/null" : cur;
    return doserr::kOk;
}

// The drive with the longest root containing host wins: with C: at "/" and D: at "/srv/dos",
// "/srv/dos/GAMES" is "D:\GAMES". Equal roots go to C:, else to the first letter. The result
// starts with a letter, a colon and a backslash, which callers rely on when they take character 0
// or cut off three.
std::string Dos::Impl::DosFormOf(const std::string& host, bool with_aliases) const {
    char letter = 0;
    std::string best_root, rest;
    for (auto& [l, root] : drives) {
        if (!with_aliases && aliases.count(l)) continue;
        std::string r;
        if (Below(root, host, r) && (letter == 0 || root.size() > best_root.size() ||
                                     (root.size() == best_root.size() && l == 'C'))) {
            letter = l;
            best_root = root;
            rest = r;
        }
    }
    // No drive reaches the directory, so it is shown under C: by its full host path. Such a name
    // need not resolve back to the same place.
    if (letter == 0) {
        letter = 'C';
        rest = host.starts_with('/') ? host.substr(1) : host;
    }
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return std::string(1, letter) + ":\\" + rest;
}

char Dos::Impl::AddAlias(const std::string& host_dir, char letter) {
    if (letter == 0) {
        // A directory that is already a drive's root keeps that letter, and a configured drive is
        // not turned into an alias by it.
        for (auto& [l, root] : drives)
            if (root == host_dir) return l;
        // Letters are handed out from Z: downwards, and A: to C: are not given away.
        for (char l = 'Z'; l >= 'D' && letter == 0; --l)
            if (!drives.count(l)) letter = l;
        if (letter == 0) return 0;
    } else if (drives.count(letter)) {
        return 0;
    }
    // Both tables must change together: without the entry in aliases, DosFormOf would take the new
    // letter for a configured drive. The root has to come without a trailing separator, as Below
    // expects.
    drives[letter] = host_dir;
    aliases.insert(letter);
    return letter;
}

char Dos::Impl::KeepShort(const std::string& host_dir) {
    // Measured with aliases included, so a directory that already has its own letter leaves an
    // empty rest and gets no second one. A rest of 47 characters still fits; 48 calls for a
    // letter.
    std::string rest = DosFormOf(host_dir).substr(3);
    if (rest.size() <= kDeepDirectory && rest.find_first_of(" ;,=+\"[]|<>") == std::string::npos)
        return 0;
    return AddAlias(host_dir);
}

void Dos::KeepCurrentDirectoryShort() {
    impl_->KeepShort(impl_->host_files.CurrentDirectory());
}

char Dos::Impl::CurrentDrive() const {
    return DosFormOf(host_files.CurrentDirectory())[0];
}

uint16_t Dos::Impl::DriveDirectory(uint8_t drive, std::string& dir) const {
    char current = CurrentDrive();
    char letter = drive == 0 ? current : char('A' + drive - 1);
    if (!drives.count(letter)) return doserr::kInvalidDrive;
    dir = letter == current ? DosFormOf(host_files.CurrentDirectory()).substr(3) : std::string();
    return doserr::kOk;
}

uint16_t Dos::Impl::SetAttributes(std::string_view path, uint8_t attributes) {
    std::string host;
    if (uint16_t err = Resolve(path, host)) return err;
    host::FileStatus st;
    if (int e = host_files.StatusOf(host, st))
        return e == ENOENT ? MissingError(host_files, host) : FromErrno(e);
    if (attributes & (attr::kVolume | attr::kDirectory)) return doserr::kAccessDenied;
    // Hidden, system and archive have nothing to become on the host; read-only is the
    // absence of write permission (the owner's back, where nobody had it).
    if (!st.IsRegular()) return doserr::kOk;
    uint32_t mode = st.permissions;
    if (attributes & attr::kReadOnly)
        mode &= ~0222u;
    else if (!(mode & 0222))
        mode |= 0200;
    if (int e = host_files.SetPermissionsOf(host, mode)) return FromErrno(e);
    return doserr::kOk;
}

std::string Dos::HostPath(std::string_view dos_path) const {
    std::string host;
    // An empty string stands for any resolving error; which error it was is lost here.
    return impl_->Resolve(dos_path, host) ? std::string() : host;
}

std::string Dos::CurrentDirectory() const {
    return impl_->DosFormOf(impl_->host_files.CurrentDirectory());
}

uint16_t Dos::GetAttributes(std::string_view path, uint8_t& attributes) {
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host)) return err;
    host::Files& files = impl_->host_files;
    host::FileStatus st;
    if (int e = files.StatusOf(host, st))
        return e == ENOENT ? MissingError(files, host) : FromErrno(e);
    attributes = HostAttributes(st, host.substr(host.find_last_of('/') + 1));
    return doserr::kOk;
}

uint16_t Dos::Delete(std::string_view path) {
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host)) return err;
    host::Files& files = impl_->host_files;
    host::FileStatus st;
    if (int e = files.StatusOf(host, st, false))
        return e == ENOENT ? MissingError(files, host) : FromErrno(e);
    // Only files: never a directory, nor a device or anything else the host keeps there.
    if (!st.IsRegular() && st.kind != host::FileKind::kLink) return doserr::kAccessDenied;
    if (IsReadOnly(st)) return doserr::kAccessDenied;
    if (int e = files.Remove(host)) return FromErrno(e);
    return doserr::kOk;
}

// 5700h: the date and time of an open file, as its directory entry gives them.
uint16_t Dos::GetFileTime(uint16_t handle, uint16_t& time, uint16_t& date) {
    int fd = HostFd(handle);
    if (fd < 0) return doserr::kInvalidHandle;
    host::FileStatus st;
    if (int e = impl_->host_files.Status(fd, st)) return FromErrno(e);
    tm t{};
    time_t mtime = time_t(st.modified);
    localtime_r(&mtime, &t);
    if (t.tm_year + 1900 < 1980) t = tm{.tm_mday = 1, .tm_year = 80};
    time = DosTime(t);
    date = DosDate(t);
    return doserr::kOk;
}

// --- Find first / find next --------------------------------------------------------------
//
// The DTA's 21 reserved bytes hold the drive (byte 0) and the number of the search (dword
// at 1), which leads to the search's state here.

void Dos::Impl::FillDta(FarPtr dta, uint32_t id, uint8_t attributes, const host::FileStatus& st,
                        std::string_view name) {
    for (uint16_t i = 0; i < 43; ++i) mem.SetByte(dta + i, 0);
    mem.SetByte(dta, uint8_t(CurrentDrive() - 'A' + 1));
    mem.SetDword(dta + 1, id);
    mem.SetByte(dta + 0x15, attributes);
    tm t{};
    time_t mtime = time_t(st.modified);
    localtime_r(&mtime, &t);
    if (t.tm_year + 1900 < 1980) t = tm{.tm_mday = 1, .tm_year = 80};
    mem.SetWord(dta + 0x16, DosTime(t));
    mem.SetWord(dta + 0x18, DosDate(t));
    mem.SetDword(dta + 0x1A, st.size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.size));
    std::string shown(name.substr(0, 12));
    mem.WriteAsciiz(dta + 0x1E, shown);
}

void Dos::Impl::FillFindData(FarPtr record, uint8_t attributes, const host::FileStatus& st,
                             std::string_view name) {
    for (uint16_t i = 0; i < 318; ++i) mem.SetByte(record + i, 0);
    mem.SetDword(record, attributes);
    tm t{};
    time_t mtime = time_t(st.modified);
    localtime_r(&mtime, &t);
    if (t.tm_year + 1900 < 1980) t = tm{.tm_mday = 1, .tm_year = 80};
    uint32_t stamp = uint32_t(DosDate(t)) << 16 | DosTime(t);
    for (uint16_t at : {0x04, 0x0C, 0x14}) mem.SetDword(record + at, stamp);
    uint64_t size = uint64_t(st.size);
    mem.SetDword(record + 0x1C, uint32_t(size >> 32));
    mem.SetDword(record + 0x20, uint32_t(size));
    mem.WriteAsciiz(record + 0x2C, name.substr(0, 259));
    mem.WriteAsciiz(record + 0x130, name.substr(0, 13));
}

bool Dos::Impl::Next(Search& s, FarPtr dta, uint32_t id) {
    while (s.next < s.names.size()) {
        const std::string& name = s.names[s.next++];
        host::FileStatus st;
        if (host_files.StatusOf(Join(s.dir, name), st) != 0) continue;
        if (!st.IsRegular() && !st.IsDirectory()) continue;
        uint8_t a = HostAttributes(st, name);
        if (!Wanted(a, s.attributes)) continue;
        if (s.long_names)
            FillFindData(dta, a, st, name);
        else
            FillDta(dta, id, a, st, name);
        return true;
    }
    return false;
}

uint16_t Dos::FindFirst(std::string_view pattern, uint8_t attributes) {
    Search s;
    if (uint16_t err = impl_->BuildSearch(pattern, attributes, s)) return err;
    uint32_t id = impl_->next_search++;
    if (!impl_->Next(s, dta_, id)) return doserr::kFileNotFound;
    // With no names left nothing is stored; the number in the DTA then leads nowhere, and FindNext
    // answers "no more files".
    if (s.next < s.names.size()) {
        // The map is ordered by number, so the oldest short search goes first while its numbers
        // stay below 0x80000000. Long searches, which have the top bit set, go once no short ones
        // are left.
        if (impl_->searches.size() >= kMaxSearches) impl_->searches.erase(impl_->searches.begin());
        impl_->searches.emplace(id, std::move(s));
    }
    return doserr::kOk;
}

uint16_t Dos::FindFirstLong(std::string_view pattern, uint8_t attributes, FarPtr record,
                            uint16_t& handle) {
    Search s;
    if (uint16_t err = impl_->BuildSearch(pattern, attributes, s)) return err;
    s.long_names = true;
    if (!impl_->Next(s, record, 0)) return doserr::kNoMoreFiles;
    // Handles count from 1 and stay below 0x8000, apart from the short searches' numbers.
    uint16_t h = 0;
    // Takes the lowest free number, so a closed handle's number is soon used again.
    for (uint16_t i = 1; i < 0x8000 && !h; ++i)
        if (!impl_->searches.count(0x80000000u | i)) h = i;
    if (!h) return doserr::kTooManyOpenFiles;
    if (impl_->searches.size() >= kMaxSearches) impl_->searches.erase(impl_->searches.begin());
    // Stored even when no names are left, unlike in FindFirst, because the program holds a handle
    // that it still has to close.
    impl_->searches.emplace(0x80000000u | h, std::move(s));
    handle = h;
    return doserr::kOk;
}

uint16_t Dos::FindNextLong(uint16_t handle, FarPtr record) {
    auto it = impl_->searches.find(0x80000000u | handle);
    if (it == impl_->searches.end()) return doserr::kInvalidHandle;
    // A finished search stays in the table, so asking again gives "no more files" and not "invalid
    // handle" until it is closed.
    return impl_->Next(it->second, record, 0) ? doserr::kOk : doserr::kNoMoreFiles;
}

uint16_t Dos::FindCloseLong(uint16_t handle) {
    return impl_->searches.erase(0x80000000u | handle) ? doserr::kOk : doserr::kInvalidHandle;
}

// The entries a pattern names, sorted, into s.
uint16_t Dos::Impl::BuildSearch(std::string_view pattern, uint8_t attributes, Search& s) {
    size_t cut = pattern.find_last_of("\\/");
    if (cut == std::string_view::npos && pattern.size() >= 2 && pattern[1] == ':') cut = 1;
    std::string_view dir_part = cut == std::string_view::npos ? "" : pattern.substr(0, cut + 1);
    std::string_view name = pattern.substr(dir_part.size());
    if (name.empty()) return doserr::kFileNotFound;
    if (HasWildcard(dir_part)) return doserr::kPathNotFound;

    // Volume labels only: this DOS's drives have none.
    if (attributes == attr::kVolume) return doserr::kFileNotFound;
    s.attributes = attributes;
    if (!HasWildcard(name)) {
        // A plain name is one entry, found the way every other service finds names.
        std::string host;
        if (uint16_t err = Resolve(pattern, host)) return err;
        size_t slash = host.find_last_of('/');
        s.dir = slash == 0 ? "/" : host.substr(0, slash);
        s.names.push_back(host.substr(slash + 1));
        host::FileStatus st;
        if (host_files.StatusOf(host, st) == ENOENT) return MissingError(host_files, host);
    } else {
        if (dir_part.empty())
            s.dir = host_files.CurrentDirectory();
        else if (uint16_t err = Resolve(dir_part, s.dir))
            return err;
        int e = host_files.ListDirectory(s.dir, [&](std::string_view n) {
            if (n != "." && n != ".." && WildcardMatch(n, name)) s.names.emplace_back(n);
        });
        if (e) return e == ENOENT || e == ENOTDIR ? doserr::kPathNotFound : FromErrno(e);
        std::sort(s.names.begin(), s.names.end());
    }
    return doserr::kOk;
}

uint16_t Dos::FindNext() {
    // The number comes from the DTA, so a program can run several searches at once by giving each
    // its own DTA or putting a saved copy back.
    uint32_t id = m_.mem().Dword(dta_ + 1);
    auto it = impl_->searches.find(id);
    if (it == impl_->searches.end()) return doserr::kNoMoreFiles;
    bool found = impl_->Next(it->second, dta_, id);
    // The search is dropped with its last name, without waiting for a call that fails. The
    // iterator is invalid from here on, which is why the result was kept in found.
    if (!found || it->second.next >= it->second.names.size()) impl_->searches.erase(it);
    return found ? doserr::kOk : doserr::kNoMoreFiles;
}

}  // namespace pc
