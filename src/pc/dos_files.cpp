// File handles: the PSP's handle table, the system file table behind it, and the sharing
// modes, which hold between processes because they are host locks.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "pc/dos.h"
#include "pc/dos_internal.h"

namespace pc {

using namespace dosimpl;

namespace {

// Sharing is kept as open-file-description read locks on marker bytes far past any real
// data: one marker for each thing an open has or denies. A lock of the same description is
// never reported by F_OFD_GETLK, so an open sees only the others, in this process or any.
constexpr off_t kMarkerBase = off_t(0x7FFF'FFFF'0000'0000);
enum Marker { kHasRead, kHasWrite, kDeniesRead, kDeniesWrite };

struct flock MarkerLock(short type, int marker) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerBase + marker;
    fl.l_len = 1;
    return fl;
}

bool OthersHold(int fd, int marker) {
    struct flock fl = MarkerLock(F_WRLCK, marker);
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

enum class Sharing { kGranted, kRefused, kUnenforced };

// Another program's own locks, as a Linux board takes them around its update of a file:
// an fcntl (or OFD) lock over the data, or a whole-file flock. An exclusive lock keeps every
// open of this PC out; a shared one keeps out the opens that write or deny writing. The
// markers above lie past the data range, so this PC's own opens never show here.
bool ForeignDataLock(int fd, bool writes_or_denies_writing) {
    struct flock fl {};
    fl.l_type = writes_or_denies_writing ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kMarkerBase;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// A whole-file flock of the same strength as the sharing: exclusive for an open that denies
// others everything, shared for the rest, so that a board's flock(LOCK_EX) and this PC's
// opens keep out of each other. Taken on the open's own description, it goes with the last
// close. False when another holder conflicts.
bool TakeFlock(int fd, bool denies_all) {
    // NFS carries a flock as an fcntl lock over the whole file, which would meet this open's
    // own markers; there the fcntl side above already sees another program's flock.
    constexpr long kNfsMagic = 0x6969;
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && fs.f_type == kNfsMagic) return true;
    if (flock(fd, (denies_all ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    // A file system without flock leaves the markers to do the work.
    return errno != EWOULDBLOCK;
}

// Places this open's markers first and then looks for conflicting ones: two conflicting
// opens racing each other can at worst both be refused, never both granted. Compatibility
// mode counts as deny-all, as a sharing manager treats compatibility opens of different
// programs.
Sharing TakeSharing(int fd, uint8_t mode) {
    const uint8_t access = mode & 0x07, share = mode & 0x70;
    const bool held[4] = {
        access == 0 || access == 2,
        access == 1 || access == 2,
        share == 0x00 || share == 0x10 || share == 0x30,
        share == 0x00 || share == 0x10 || share == 0x20,
    };
    const int against[4] = {kDeniesRead, kDeniesWrite, kHasRead, kHasWrite};
    for (int k = 0; k < 4; ++k) {
        if (!held[k]) continue;
        struct flock fl = MarkerLock(F_RDLCK, k);
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            // Another program's write lock over the markers (one over the whole file) is a
            // conflict like any other.
            if (errno == EAGAIN || errno == EACCES) return Sharing::kRefused;
            // A host file system without these locks: the open goes on unshared.
            struct flock all = MarkerLock(F_UNLCK, 0);
            all.l_len = 4;
            fcntl(fd, F_OFD_SETLK, &all);
            return Sharing::kUnenforced;
        }
    }
    for (int k = 0; k < 4; ++k)
        if (held[k] && OthersHold(fd, against[k])) return Sharing::kRefused;
    if (ForeignDataLock(fd, held[1] || held[3])) return Sharing::kRefused;
    if (!TakeFlock(fd, held[2] && held[3])) return Sharing::kRefused;
    return Sharing::kGranted;
}

void CloseFds(OpenFile& f) {
    if (f.own_fd && f.fd >= 0) close(f.fd);
    if (f.lock_fd >= 0) close(f.lock_fd);
    f.fd = f.lock_fd = -1;
}

// The descriptor that can hold read locks for this open, or -1.
int LockFd(const OpenFile& f, int host_flags) {
    if (f.lock_fd >= 0) return f.lock_fd;
    return (host_flags & O_ACCMODE) == O_WRONLY ? -1 : f.fd;
}

uint16_t ApplySharing(OpenFile& f, int host_flags) {
    if (!f.regular) return doserr::kOk;
    int fd = LockFd(f, host_flags);
    // A sharing violation is reported as "access denied": what DOS itself returns from an
    // open refused by the sharing manager once the critical-error handler has failed it.
    if (fd >= 0 && TakeSharing(fd, f.mode) == Sharing::kRefused) {
        CloseFds(f);
        return doserr::kAccessDenied;
    }
    return doserr::kOk;
}

OpenFile StandardFile(int fd, uint16_t info) {
    OpenFile f;
    f.fd = fd;
    f.own_fd = false;
    f.device_info = info;
    f.mode = 0x02;
    f.refs = 1;
    return f;
}

std::string UniqueName() {
    static unsigned counter = 0;
    uint32_t v = uint32_t(time(nullptr)) * 2654435761u ^ uint32_t(getpid()) << 12 ^ ++counter;
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

}  // namespace

Dos::Impl::~Impl() {
    for (OpenFile& f : files)
        if (f.refs > 0) CloseFds(f);
}

void Dos::Impl::InstallStandardFiles() {
    files.push_back(StandardFile(0, kConsoleInfo));
    files.push_back(StandardFile(1, kConsoleInfo));
    files.push_back(StandardFile(2, kConsoleInfo));
    for (int i = 0; i < 2; ++i) {
        OpenFile dev = StandardFile(-1, kCharDeviceInfo);
        dev.null_device = true;
        files.push_back(dev);
    }
}

uint16_t Dos::Impl::TableSize() const {
    uint16_t n = mem.Word({psp, 0x32});
    return n > 255 ? 255 : n;
}

const OpenFile* Dos::Impl::Lookup(uint16_t handle) const {
    if (handle >= TableSize()) return nullptr;
    uint8_t index = mem.Byte(Table() + handle);
    if (index == kUnusedHandle || index >= files.size() || files[index].refs <= 0) return nullptr;
    return &files[index];
}

OpenFile* Dos::Impl::Lookup(uint16_t handle) {
    return const_cast<OpenFile*>(std::as_const(*this).Lookup(handle));
}

int Dos::Impl::FreeHandle() const {
    for (uint16_t h = 0; h < TableSize(); ++h)
        if (mem.Byte(Table() + h) == kUnusedHandle) return h;
    return -1;
}

uint16_t Dos::Impl::Install(OpenFile f, uint16_t& handle) {
    int h = FreeHandle();
    size_t index = 0;
    while (index < files.size() && files[index].refs > 0) ++index;
    if (h < 0 || index >= kUnusedHandle) {
        CloseFds(f);
        return doserr::kTooManyOpenFiles;
    }
    f.refs = 1;
    if (index == files.size())
        files.push_back(std::move(f));
    else
        files[index] = std::move(f);
    mem.SetByte(Table() + uint16_t(h), uint8_t(index));
    handle = uint16_t(h);
    return doserr::kOk;
}

void Dos::Impl::Release(uint8_t index) {
    OpenFile& f = files[index];
    if (--f.refs == 0) CloseFds(f);
}

uint16_t Dos::Impl::CloseHandle(uint16_t handle) {
    if (!Lookup(handle)) return doserr::kInvalidHandle;
    FarPtr slot = Table() + handle;
    uint8_t index = mem.Byte(slot);
    mem.SetByte(slot, kUnusedHandle);
    Release(index);
    return doserr::kOk;
}

uint16_t Dos::Impl::Duplicate(uint16_t handle, uint16_t& copy) {
    if (!Lookup(handle)) return doserr::kInvalidHandle;
    int h = FreeHandle();
    if (h < 0) return doserr::kTooManyOpenFiles;
    uint8_t index = mem.Byte(Table() + handle);
    ++files[index].refs;
    mem.SetByte(Table() + uint16_t(h), index);
    copy = uint16_t(h);
    return doserr::kOk;
}

uint16_t Dos::Impl::ForceDuplicate(uint16_t handle, uint16_t to) {
    if (!Lookup(handle) || to >= TableSize()) return doserr::kInvalidHandle;
    if (to == handle) return doserr::kOk;
    if (Lookup(to)) CloseHandle(to);
    uint8_t index = mem.Byte(Table() + handle);
    ++files[index].refs;
    mem.SetByte(Table() + to, index);
    return doserr::kOk;
}

uint16_t Dos::Impl::Ioctl(uint8_t function, uint16_t handle, uint8_t drive, uint16_t& info) {
    switch (function) {
        case 0x00:
        case 0x01: {
            OpenFile* f = Lookup(handle);
            if (!f) return doserr::kInvalidHandle;
            if (function == 0x01) {
                if (!f->device_info) return doserr::kInvalidFunction;
                f->device_info = uint16_t((f->device_info & 0xFF00) | (info & 0x00FF) | 0x80);
            }
            // A file: its drive (C: is 2) and bit 6 while nothing has been written to it.
            info = f->device_info ? f->device_info
                                  : uint16_t((CurrentDrive() - 'A') | (f->written ? 0 : 0x40));
            return doserr::kOk;
        }
        case 0x09: {  // is the drive remote: never
            char letter = drive == 0 ? CurrentDrive() : char('A' + drive - 1);
            if (!drives.count(letter)) return doserr::kInvalidDrive;
            info = 0;
            return doserr::kOk;
        }
        case 0x0A:  // is the handle remote: never
            if (!Lookup(handle)) return doserr::kInvalidHandle;
            info = 0;
            return doserr::kOk;
        default:
            return doserr::kInvalidFunction;
    }
}

uint16_t Dos::Impl::OpenCreated(const std::string& host, uint8_t attributes, CreateHow how,
                                uint16_t& handle) {
    if (FreeHandle() < 0) return doserr::kTooManyOpenFiles;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
    if (how != CreateHow::kTruncate) flags |= O_EXCL;
    OpenFile f;
    f.mode = 0x02;  // read/write, compatibility
    f.host_path = host;
    f.fd = open(host.c_str(), flags, 0666);
    if (f.fd < 0) return errno == ENOENT ? MissingError(host) : FromErrno(errno);
    struct stat st {};
    fstat(f.fd, &st);
    f.regular = S_ISREG(st.st_mode);
    if (!f.regular) f.device_info = host == "/dev/null" ? kNulInfo : kCharDeviceInfo;
    // Truncating only once the sharing check has passed keeps another program's data intact.
    if (uint16_t err = ApplySharing(f, flags)) return err;
    if (how == CreateHow::kTruncate && f.regular && ftruncate(f.fd, 0) != 0) {
        uint16_t err = FromErrno(errno);
        CloseFds(f);
        return err;
    }
    // The new handle keeps writing; the attribute stops later opens for writing.
    if ((attributes & attr::kReadOnly) && f.regular) fchmod(f.fd, st.st_mode & ~0222 & 07777);
    return Install(std::move(f), handle);
}

uint16_t Dos::Impl::CreateFile(std::string_view path, uint8_t attributes, CreateHow how,
                               uint16_t& handle, std::string* made) {
    if (attributes & (attr::kVolume | attr::kDirectory)) return doserr::kAccessDenied;
    if (how == CreateHow::kUnique) {
        std::string base(path);
        if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != ':')
            base += '\\';
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string name = base + UniqueName();
            std::string host;
            if (uint16_t err = Resolve(name, host)) return err;
            uint16_t err = OpenCreated(host, attributes, CreateHow::kNew, handle);
            if (err == doserr::kFileExists) continue;
            if (!err && made) *made = name;
            return err;
        }
        return doserr::kAccessDenied;
    }
    std::string host;
    if (uint16_t err = Resolve(path, host)) return err;
    struct stat st {};
    if (stat(host.c_str(), &st) == 0) {
        if (how == CreateHow::kNew) return doserr::kFileExists;
        if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return doserr::kAccessDenied;
    }
    return OpenCreated(host, attributes, how, handle);
}

uint16_t Dos::Open(std::string_view path, uint8_t mode, uint16_t& handle) {
    const uint8_t access = mode & 0x07;
    if (access > 2 || (mode & 0x70) > 0x40) return doserr::kInvalidAccess;
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host)) return err;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0)
        return errno == ENOENT ? MissingError(host) : FromErrno(errno);
    if (S_ISDIR(st.st_mode)) return doserr::kAccessDenied;
    // The read-only attribute holds for every user, as on DOS, not only where the host's
    // permissions hold.
    if (access != 0 && IsReadOnly(st)) return doserr::kAccessDenied;
    if (impl_->FreeHandle() < 0) return doserr::kTooManyOpenFiles;

    OpenFile f;
    f.mode = mode;
    f.host_path = host;
    f.regular = S_ISREG(st.st_mode);
    if (!f.regular) f.device_info = host == "/dev/null" ? kNulInfo : kCharDeviceInfo;
    const int common = O_CLOEXEC | O_NOCTTY;
    // Write access opens the host file for reading too where it can, because the sharing
    // locks need a readable descriptor; the handle itself still refuses to read.
    int flags = access == 0 ? O_RDONLY : O_RDWR;
    f.fd = open(host.c_str(), flags | common);
    if (f.fd < 0 && access == 1 && errno == EACCES) {
        flags = O_WRONLY;
        f.fd = open(host.c_str(), flags | common);
        if (f.fd >= 0) f.lock_fd = open(host.c_str(), O_RDONLY | common);
    }
    if (f.fd < 0) return errno == ENOENT ? MissingError(host) : FromErrno(errno);
    if (uint16_t err = ApplySharing(f, flags)) return err;
    return impl_->Install(std::move(f), handle);
}

uint16_t Dos::Create(std::string_view path, uint8_t attributes, uint16_t& handle) {
    return impl_->CreateFile(path, attributes, CreateHow::kTruncate, handle, nullptr);
}

uint16_t Dos::Close(uint16_t handle) {
    return impl_->CloseHandle(handle);
}

uint16_t Dos::Read(uint16_t handle, void* dst, uint16_t n, uint16_t& done) {
    done = 0;
    OpenFile* f = impl_->Lookup(handle);
    if (!f) return doserr::kInvalidHandle;
    if ((f->mode & 0x07) == 1) return doserr::kAccessDenied;
    if (f->null_device) return doserr::kOk;
    auto* p = static_cast<uint8_t*>(dst);
    while (done < n) {
        ssize_t k = read(f->fd, p + done, size_t(n - done));
        if (k < 0) {
            if (errno == EINTR) continue;
            if (done > 0) break;
            return errno == EIO ? doserr::kReadFault : FromErrno(errno);
        }
        if (k == 0) break;
        done = uint16_t(done + k);
        // A device (the console, a pipe) gives what it has, as DOS reads a line from CON.
        if (!f->regular) break;
    }
    return doserr::kOk;
}

namespace {

// Whether a write of n bytes at the file's position will find room on its disk. The room is
// taken now where the file system can (fallocate, the file's size kept), so that the write
// that follows cannot fill the disk half-way; where it cannot, the disk's free room must hold
// what the write adds beyond the file's blocks.
bool RoomForWrite(int fd, uint16_t n) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return true;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, here, off_t(n)) == 0) return true;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
    struct stat st {};
    struct statvfs vfs {};
    if (fstat(fd, &st) != 0 || fstatvfs(fd, &vfs) != 0) return true;
    const off_t held = off_t(st.st_blocks) * 512;
    if (here + off_t(n) <= std::max(held, off_t(st.st_size))) return true;
    const uint64_t room = uint64_t(geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * vfs.f_frsize;
    return uint64_t(here + off_t(n) - held) <= room;
}

}  // namespace

uint16_t Dos::Write(uint16_t handle, const void* src, uint16_t n, uint16_t& done) {
    done = 0;
    OpenFile* f = impl_->Lookup(handle);
    if (!f) return doserr::kInvalidHandle;
    if ((f->mode & 0x07) == 0) return doserr::kAccessDenied;
    f->written = true;
    if (f->null_device) {
        done = n;
        return doserr::kOk;
    }
    if (n == 0) {
        // Writing nothing sets the file's end at the current position.
        if (!f->regular) return doserr::kOk;
        off_t here = lseek(f->fd, 0, SEEK_CUR);
        if (here < 0 || ftruncate(f->fd, here) != 0) return FromErrno(errno);
        return doserr::kOk;
    }
    // A write to a file is whole or not made: on a disk without the room for all of it, DOS's
    // full disk (nothing written, the program's "Disk write error") leaves the file as it
    // was, not cut short where the disk filled.
    if (f->regular && !RoomForWrite(f->fd, n)) return doserr::kOk;
    auto* p = static_cast<const uint8_t*>(src);
    while (done < n) {
        ssize_t k = write(f->fd, p + done, size_t(n - done));
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // a terminal or socket left non-blocking
                pollfd pfd{f->fd, POLLOUT, 0};
                poll(&pfd, 1, -1);
                continue;
            }
            // A full disk: DOS reports fewer bytes written, not an error, and the program
            // (the runtime: "Disk write error") tells its user.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
            if (done > 0) break;
            return errno == EIO ? doserr::kWriteFault : FromErrno(errno);
        }
        if (k == 0) break;
        done = uint16_t(done + k);
    }
    return doserr::kOk;
}

uint16_t Dos::Seek(uint16_t handle, int32_t offset, uint8_t whence, uint32_t& position) {
    position = 0;
    OpenFile* f = impl_->Lookup(handle);
    if (!f) return doserr::kInvalidHandle;
    if (whence > 2) return doserr::kInvalidFunction;
    if (!f->regular) return doserr::kOk;
    // DOS would accept a position before the start and fail the next transfer; the host
    // cannot hold such a position, so the seek itself fails.
    off_t pos = lseek(f->fd, off_t(offset),
                      whence == 0   ? SEEK_SET
                      : whence == 1 ? SEEK_CUR
                                    : SEEK_END);
    if (pos < 0) return errno == EINVAL ? doserr::kInvalidFunction : FromErrno(errno);
    position = uint32_t(pos);
    return doserr::kOk;
}

int Dos::HostFd(uint16_t handle) const {
    const OpenFile* f = impl_->Lookup(handle);
    return f && !f->null_device ? f->fd : -1;
}

}  // namespace pc
