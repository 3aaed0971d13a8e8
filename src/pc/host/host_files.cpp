// The host's side of the PC's files: POSIX calls, each as the DOS services use it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "pc/host/files.h"

namespace pc::host {

namespace {

int Result(int r) {
    return r == 0 ? 0 : errno;
}

FileStatus FromStat(const struct stat& st) {
    FileStatus s;
    s.kind = S_ISREG(st.st_mode)                          ? FileKind::kRegular
             : S_ISDIR(st.st_mode)                        ? FileKind::kDirectory
             : S_ISLNK(st.st_mode)                        ? FileKind::kLink
             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? FileKind::kDevice
                                                          : FileKind::kOther;
    s.permissions = uint32_t(st.st_mode & 07777);
    s.size = int64_t(st.st_size);
    s.allocated = int64_t(st.st_blocks) * 512;
    s.modified = int64_t(st.st_mtime);
    return s;
}

struct flock RangeLock(short type, int64_t start, int64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(length);
    return fl;
}

class HostFiles final : public Files {
  public:
    int Open(const std::string& path, OpenHow how, int& fd) override {
        int flags = how.access == OpenAccess::kRead    ? O_RDONLY
                    : how.access == OpenAccess::kWrite ? O_WRONLY
                                                       : O_RDWR;
        flags |= O_CLOEXEC | O_NOCTTY;
        if (how.create) flags |= O_CREAT;
        if (how.create && how.exclusive) flags |= O_EXCL;
        fd = open(path.c_str(), flags, 0666);
        return fd < 0 ? errno : 0;
    }
    void Close(int fd) override { close(fd); }
    int Read(int fd, void* dst, size_t n, size_t& done) override {
        ssize_t k = read(fd, dst, n);
        done = k > 0 ? size_t(k) : 0;
        return k < 0 ? errno : 0;
    }
    int Write(int fd, const void* src, size_t n, size_t& done) override {
        ssize_t k = write(fd, src, n);
        done = k > 0 ? size_t(k) : 0;
        return k < 0 ? errno : 0;
    }
    int Seek(int fd, int64_t offset, Whence whence, int64_t& position) override {
        off_t pos = lseek(fd, off_t(offset),
                          whence == Whence::kStart     ? SEEK_SET
                          : whence == Whence::kCurrent ? SEEK_CUR
                                                       : SEEK_END);
        position = pos < 0 ? 0 : int64_t(pos);
        return pos < 0 ? errno : 0;
    }
    int Truncate(int fd, int64_t length) override { return Result(ftruncate(fd, off_t(length))); }
    int Reserve(int fd, int64_t offset, int64_t length) override {
        return Result(fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)));
    }
    int FreeRoom(int fd, uint64_t& bytes) override {
        struct statvfs vfs {};
        if (fstatvfs(fd, &vfs) != 0) return errno;
        bytes = uint64_t(geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * vfs.f_frsize;
        return 0;
    }
    int Status(int fd, FileStatus& st) override {
        struct stat s {};
        if (fstat(fd, &s) != 0) return errno;
        st = FromStat(s);
        return 0;
    }
    int SetPermissions(int fd, uint32_t permissions) override {
        return Result(fchmod(fd, mode_t(permissions & 07777)));
    }

    int LockRange(int fd, LockKind kind, int64_t start, int64_t length) override {
        struct flock fl = RangeLock(kind == LockKind::kShared ? F_RDLCK : F_WRLCK, start, length);
        return Result(fcntl(fd, F_OFD_SETLK, &fl));
    }
    int UnlockRange(int fd, int64_t start, int64_t length) override {
        struct flock fl = RangeLock(F_UNLCK, start, length);
        return Result(fcntl(fd, F_OFD_SETLK, &fl));
    }
    bool OthersLockRange(int fd, LockKind kind, int64_t start, int64_t length) override {
        // F_OFD_GETLK never reports a lock of the same open file description.
        struct flock fl = RangeLock(kind == LockKind::kShared ? F_RDLCK : F_WRLCK, start, length);
        return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    int LockWhole(int fd, LockKind kind) override {
        return Result(flock(fd, (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB));
    }
    bool WholeLocksAreRanges(int fd) override {
        constexpr long kNfsMagic = 0x6969;
        struct statfs fs {};
        return fstatfs(fd, &fs) == 0 && fs.f_type == kNfsMagic;
    }

    int StatusOf(const std::string& path, FileStatus& st, bool follow) override {
        struct stat s {};
        if ((follow ? stat(path.c_str(), &s) : lstat(path.c_str(), &s)) != 0) return errno;
        st = FromStat(s);
        return 0;
    }
    int SetPermissionsOf(const std::string& path, uint32_t permissions) override {
        return Result(chmod(path.c_str(), mode_t(permissions & 07777)));
    }
    int Remove(const std::string& path) override { return Result(unlink(path.c_str())); }
    int ListDirectory(const std::string& dir,
                      const std::function<void(std::string_view)>& each) override {
        DIR* d = opendir(dir.c_str());
        if (!d) return errno;
        while (dirent* e = readdir(d)) each(e->d_name);
        closedir(d);
        return 0;
    }
    int ChangeDirectory(const std::string& dir) override { return Result(chdir(dir.c_str())); }
    std::string CurrentDirectory() override {
        char buf[PATH_MAX];
        return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
    }
    int RealPath(const std::string& path, std::string& real) override {
        char buf[PATH_MAX];
        if (!realpath(path.c_str(), buf)) return errno;
        real = buf;
        return 0;
    }
    bool IsExecutable(const std::string& path) override { return access(path.c_str(), X_OK) == 0; }

    bool IsTerminal(int fd) override { return isatty(fd) == 1; }
};

}  // namespace

std::unique_ptr<Files> MakeHostFiles() {
    return std::make_unique<HostFiles>();
}

}  // namespace pc::host
