// The host's files as the DOS services and the runtime reach them: open files by descriptor,
// their locks, the directories and the few calls on the standard descriptors. Nothing else in
// the PC calls the host's file system, so a test can put a host of its own in between (one
// that makes a chosen call fail) and the DOS services meet the fault as they would on a board.
//
// Every call gives 0 or the host's error number (ENOSPC, EACCES, EAGAIN, EINTR, ...); none is
// retried here, so an interrupted call comes back as EINTR and its caller decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pc::host {

enum class FileKind : uint8_t { kRegular, kDirectory, kLink, kDevice, kOther };

// What the host's directory entry says of a file.
struct FileStatus {
    FileKind kind = FileKind::kOther;
    uint32_t permissions = 0;  // the host's mode bits, 07777
    int64_t size = 0;
    int64_t allocated = 0;  // bytes the file's blocks hold on its disk
    int64_t modified = 0;   // seconds since 1970
    bool IsRegular() const { return kind == FileKind::kRegular; }
    bool IsDirectory() const { return kind == FileKind::kDirectory; }
    // No one may write to it (the DOS read-only attribute of a file).
    bool NoOneWrites() const { return (permissions & 0222) == 0; }
};

// How a file is opened. Every descriptor is closed across a child's exec and never becomes
// the controlling terminal.
enum class OpenAccess : uint8_t { kRead, kWrite, kReadWrite };
struct OpenHow {
    OpenAccess access = OpenAccess::kRead;
    bool create = false;     // made (with permissions 0666 less the umask) where missing
    bool exclusive = false;  // with create: EEXIST where it is there
};

enum class Whence : uint8_t { kStart, kCurrent, kEnd };

// A lock on a range of a file, held by the open (the descriptor's open file description), not
// the process: another open of the same file in this process meets it as another program's.
enum class LockKind : uint8_t { kShared, kExclusive };

class Files {
  public:
    virtual ~Files() = default;

    // Open files.
    virtual int Open(const std::string& path, OpenHow how, int& fd) = 0;
    virtual void Close(int fd) = 0;
    virtual int Read(int fd, void* dst, size_t n, size_t& done) = 0;
    virtual int Write(int fd, const void* src, size_t n, size_t& done) = 0;
    virtual int Seek(int fd, int64_t offset, Whence whence, int64_t& position) = 0;
    virtual int Truncate(int fd, int64_t length) = 0;
    // Takes the disk's room for length bytes at offset, the file's size kept: ENOSPC (or
    // EDQUOT, EFBIG) where the disk has not got it, EOPNOTSUPP where its file system cannot.
    virtual int Reserve(int fd, int64_t offset, int64_t length) = 0;
    // The free room on the file's disk for this program (root has the reserved blocks too).
    virtual int FreeRoom(int fd, uint64_t& bytes) = 0;
    virtual int Status(int fd, FileStatus& st) = 0;
    virtual int SetPermissions(int fd, uint32_t permissions) = 0;

    // Locks. Neither call waits: a lock another holder keeps out is EAGAIN (or EACCES); any
    // other error says the file system has no such locks.
    virtual int LockRange(int fd, LockKind kind, int64_t start, int64_t length) = 0;
    virtual int UnlockRange(int fd, int64_t start, int64_t length) = 0;
    // Whether another open holds a lock over the range that would keep out one of this kind.
    virtual bool OthersLockRange(int fd, LockKind kind, int64_t start, int64_t length) = 0;
    // A lock on the whole file that goes with the open's last close, apart from the range
    // locks on the host's own file systems (a board's whole-file lock).
    virtual int LockWhole(int fd, LockKind kind) = 0;
    // Whether the file's file system carries a whole-file lock as a range lock over all of it
    // (a network file system), which would meet this open's own range locks.
    virtual bool WholeLocksAreRanges(int fd) = 0;

    // Paths. follow: a symbolic link's target, else the link itself.
    virtual int StatusOf(const std::string& path, FileStatus& st, bool follow = true) = 0;
    virtual int SetPermissionsOf(const std::string& path, uint32_t permissions) = 0;
    virtual int Remove(const std::string& path) = 0;
    // Each name in the directory (with "." and ".."), in the directory's own order.
    virtual int ListDirectory(const std::string& dir,
                              const std::function<void(std::string_view)>& each) = 0;
    virtual int ChangeDirectory(const std::string& dir) = 0;
    // The host's current directory; "/" where it cannot be named.
    virtual std::string CurrentDirectory() = 0;
    // The path with its links, "." and ".." resolved.
    virtual int RealPath(const std::string& path, std::string& real) = 0;
    virtual bool IsExecutable(const std::string& path) = 0;

    // The descriptors the program started with (0 to 2) and any other.
    virtual bool IsTerminal(int fd) = 0;
};

// The host's own files.
std::unique_ptr<Files> MakeHostFiles();

}  // namespace pc::host
