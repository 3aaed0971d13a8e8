// The inside of the DOS services, shared by dos.cpp (INT 21h, the PSP and the environment),
// dos_files.cpp (handles and sharing), dos_paths.cpp (the path mapping and file search) and
// dos_arena.cpp (memory control blocks).
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos.h"
#include "pc/host/files.h"
#include "pc/machine.h"

namespace pc::dosimpl {

inline constexpr uint16_t kHandleTableSize = 20;
// Room for the names below a directory in DOS's 63-character current directory and 66-
// character paths.
inline constexpr size_t kDeepDirectory = 47;
inline constexpr uint8_t kUnusedHandle = 0xFF;

// Device information words as IOCTL 4400h reports them.
inline constexpr uint16_t kConsoleInfo = 0x80D3;  // device, not EOF, special, stdin, stdout
inline constexpr uint16_t kCharDeviceInfo = 0x80C0;
inline constexpr uint16_t kNulInfo = 0x80C4;

enum class CreateHow { kTruncate, kNew, kUnique };

// An entry of the system file table: what a handle leads to. Handles duplicated with 45h
// and 46h share an entry, and so its host descriptor and position.
struct OpenFile {
    int fd = -1;
    int lock_fd = -1;          // holds the sharing locks when fd is write-only
    bool own_fd = true;        // false for the host's descriptors 0, 1 and 2
    bool null_device = false;  // AUX and PRN: reading gives nothing, writes are swallowed
    bool regular = false;
    uint16_t device_info = 0;  // 0 for a file
    uint8_t mode = 0;          // the DOS open mode: access in bits 0-2, sharing in 4-6
    int refs = 0;
    bool written = false;
    std::string host_path;
};

struct Search {
    std::string dir;
    std::string pattern;
    uint8_t attributes = 0;
    bool long_names = false;  // 714Eh: found entries go to a find-data record, names whole
    std::vector<std::string> names;
    size_t next = 0;
};

void WriteMcb(Memory& mem, uint16_t seg, char type, uint16_t owner, uint16_t size,
              std::string_view name = {});

// The chain of memory control blocks in memory, as INT 21h 48h, 49h and 4Ah change it.
class Arena {
  public:
    explicit Arena(Memory& mem) : mem_(mem) {}
    uint16_t Allocate(uint16_t paras, uint16_t owner, uint16_t& seg, uint16_t& largest);
    uint16_t Free(uint16_t seg);
    uint16_t Resize(uint16_t seg, uint16_t paras, uint16_t& largest);

  private:
    bool Chain(std::vector<uint16_t>& mcbs) const;
    void Absorb(uint16_t mcb);  // joins the free blocks that follow
    void Split(uint16_t mcb, uint16_t paras);
    bool IsFree(uint16_t mcb) const;
    uint16_t Size(uint16_t mcb) const;

    Memory& mem_;
};

// The drive table: the configured drives with C: defaulting to "/", roots without a
// trailing separator (except "/").
std::map<char, std::string> DriveTable(const std::map<char, std::string>& configured);
uint16_t FromErrno(int e);
// ENOENT from the host says neither which component is missing; DOS does (2 or 3).
uint16_t MissingError(host::Files& files, const std::string& host);
bool IsReadOnly(const host::FileStatus& st);
uint8_t HostAttributes(const host::FileStatus& st, std::string_view name);

// A host call made again while a signal interrupts it: the signal is the machine's to take,
// at its next safe point.
template <typename Call>
int Retrying(Call&& call) {
    int e = 0;
    while ((e = call()) == EINTR) {
    }
    return e;
}
// DOS wildcard match, without regard to case: "*" and "?", and "NAME.*" also matching NAME.
bool WildcardMatch(std::string_view name, std::string_view pattern);

}  // namespace pc::dosimpl

namespace pc {

struct Dos::Impl {
    explicit Impl(Machine& machine)
        : m(machine), mem(machine.mem()), host_files(machine.files()), arena(machine.mem()) {}
    ~Impl();

    Machine& m;
    Memory& mem;
    host::Files& host_files;
    dosimpl::Arena arena;
    std::map<char, std::string> drives;
    // Drives the PC gave a host directory of its own (a short name for a deep or oddly named
    // directory, or one the program asked for with 5F03h): extra names for directories that
    // the configured drives already reach. A path that starts at a root without naming a
    // drive starts at the configured drive's root, as if the alias were not there.
    std::set<char> aliases;
    uint16_t psp = 0;
    uint16_t env = 0;
    uint16_t data_next = 0;
    uint16_t data_end = 0;
    std::vector<dosimpl::OpenFile> files;
    std::map<uint32_t, dosimpl::Search> searches;
    uint32_t next_search = 1;
    uint16_t child_result = 0;
    // The TZ entry of the DOS environment where the PC made it from the host's time zone, and
    // the host's own entry (empty when the host has none), which a host child gets back.
    std::string zone_dos, zone_host;

    // Handles.
    void InstallStandardFiles();
    FarPtr Table() const { return mem.Far({psp, 0x34}); }
    uint16_t TableSize() const;
    dosimpl::OpenFile* Lookup(uint16_t handle);
    const dosimpl::OpenFile* Lookup(uint16_t handle) const;
    int FreeHandle() const;
    // Takes a new table entry and a handle for it; closes the file when there is no room.
    uint16_t Install(dosimpl::OpenFile f, uint16_t& handle);
    void Release(uint8_t index);
    uint16_t CloseHandle(uint16_t handle);
    uint16_t Duplicate(uint16_t handle, uint16_t& copy);
    uint16_t ForceDuplicate(uint16_t handle, uint16_t to);
    uint16_t Ioctl(uint8_t function, uint16_t handle, uint8_t drive, uint16_t& info);
    uint16_t CreateFile(std::string_view path, uint8_t attributes, dosimpl::CreateHow how,
                        uint16_t& handle, std::string* made);
    uint16_t OpenCreated(const std::string& host, uint8_t attributes, dosimpl::CreateHow how,
                         uint16_t& handle);

    // Paths.
    uint16_t Resolve(std::string_view dos_path, std::string& host) const;
    std::string DosFormOf(const std::string& host, bool with_aliases = true) const;
    // Gives a host directory a drive of its own when its DOS form does not fit what DOS
    // programs take: longer than kDeepDirectory characters after "X:\", or holding a
    // character that ends a name on a DOS command line (a blank and the like). 0 when it
    // fits, or when no letter is left.
    char KeepShort(const std::string& host_dir);
    // A letter for the host directory; 0 when the letter is taken (or none is left, for 0).
    char AddAlias(const std::string& host_dir, char letter = 0);
    char CurrentDrive() const;
    uint16_t DriveDirectory(uint8_t drive, std::string& dir) const;
    uint16_t SetAttributes(std::string_view path, uint8_t attributes);

    // Search.
    uint16_t BuildSearch(std::string_view pattern, uint8_t attributes, dosimpl::Search& s);
    bool Next(dosimpl::Search& s, FarPtr dta, uint32_t id);
    void FillFindData(FarPtr record, uint8_t attributes, const host::FileStatus& st,
                      std::string_view name);
    void FillDta(FarPtr dta, uint32_t id, uint8_t attributes, const host::FileStatus& st,
                 std::string_view name);
};

}  // namespace pc
