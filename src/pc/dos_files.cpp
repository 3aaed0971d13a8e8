// File handles: the PSP's handle table, the system file table behind it, and the sharing
// modes, which hold between processes because they are host locks.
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
using host::Files;
using host::LockKind;

namespace {

// Sharing is kept as open-file-description read locks on marker bytes far past any real
// data: one marker for each thing an open has or denies. A lock of the same description is
// never reported to its own open, so an open sees only the others, in this process or any.
constexpr int64_t kMarkerBase = int64_t(0x7FFF'FFFF'0000'0000);
enum Marker { kHasRead, kHasWrite, kDeniesRead, kDeniesWrite };

bool OthersHold(Files& files, int fd, int marker) {
    return files.OthersLockRange(fd, LockKind::kExclusive, kMarkerBase + marker, 1);
}

enum class Sharing { kGranted, kRefused, kUnenforced };

// Another program's own locks, as a Linux board takes them around its update of a file:
// an fcntl (or OFD) lock over the data, or a whole-file flock. An exclusive lock keeps every
// open of this PC out; a shared one keeps out the opens that write or deny writing. The
// markers above lie past the data range, so this PC's own opens never show here.
bool ForeignDataLock(Files& files, int fd, bool writes_or_denies_writing) {
    return files.OthersLockRange(
        fd, writes_or_denies_writing ? LockKind::kExclusive : LockKind::kShared, 0, kMarkerBase);
}

// A whole-file flock of the same strength as the sharing: exclusive for an open that denies
// others everything, shared for the rest, so that a board's flock(LOCK_EX) and this PC's
// opens keep out of each other. Taken on the open's own description, it goes with the last
// close. False when another holder conflicts.
bool TakeFlock(Files& files, int fd, bool denies_all) {
    // NFS carries a flock as an fcntl lock over the whole file, which would meet this open's
    // own markers; there the fcntl side above already sees another program's flock.
    if (files.WholeLocksAreRanges(fd)) return true;
    int err = Retrying(
        [&] { return files.LockWhole(fd, denies_all ? LockKind::kExclusive : LockKind::kShared); });
    // A file system without flock leaves the markers to do the work.
    return err != EWOULDBLOCK;
}

// Places this open's markers first and then looks for conflicting ones: two conflicting
// opens racing each other can at worst both be refused, never both granted. Compatibility
// mode counts as deny-all, as a sharing manager treats compatibility opens of different
// programs.
Sharing TakeSharing(Files& files, int fd, uint8_t mode) {
    const uint8_t access = mode & 0x07, share = mode & 0x70;
    const bool held[4] = {
        access == 0 || access == 2,
        access == 1 || access == 2,
        share == 0x00 || share == 0x10 || share == 0x30,
        share == 0x00 || share == 0x10 || share == 0x20,
    };
    const int against[4] = {kDeniesRead, kDeniesWrite, kHasRead, kHasWrite};
    // Neighbouring markers go in one lock: they are the same to every test of a single byte.
    for (int k = 0; k < 4;) {
        if (!held[k]) {
            ++k;
            continue;
        }
        int run = 1;
        while (k + run < 4 && held[k + run]) ++run;
        int err =
            Retrying([&] { return files.LockRange(fd, LockKind::kShared, kMarkerBase + k, run); });
        if (err != 0) {
            // Another program's write lock over the markers (one over the whole file) is a
            // conflict like any other.
            if (err == EAGAIN || err == EACCES) return Sharing::kRefused;
            // A host file system without these locks: the open goes on unshared.
            files.UnlockRange(fd, kMarkerBase, 4);
            return Sharing::kUnenforced;
        }
        k += run;
    }
    // Most files are open nowhere else: when no other lock at all lies on the data or the
    // markers, none of the tests below could find one.
    if (files.OthersLockRange(fd, LockKind::kExclusive, 0, kMarkerBase + 4)) {
        for (int k = 0; k < 4; ++k)
            if (held[k] && OthersHold(files, fd, against[k])) return Sharing::kRefused;
        if (ForeignDataLock(files, fd, held[1] || held[3])) return Sharing::kRefused;
    }
    if (!TakeFlock(files, fd, held[2] && held[3])) return Sharing::kRefused;
    return Sharing::kGranted;
}

void CloseFds(Files& files, OpenFile& f) {
    if (f.own_fd && f.fd >= 0) files.Close(f.fd);
    if (f.lock_fd >= 0) files.Close(f.lock_fd);
    f.fd = f.lock_fd = -1;
}

// The descriptor that can hold read locks for this open, or -1.
int LockFd(const OpenFile& f, host::OpenAccess access) {
    if (f.lock_fd >= 0) return f.lock_fd;
    return access == host::OpenAccess::kWrite ? -1 : f.fd;
}

uint16_t ApplySharing(Files& files, OpenFile& f, host::OpenAccess access) {
    if (!f.regular) return doserr::kOk;
    int fd = LockFd(f, access);
    // A sharing violation is reported as "access denied": what DOS itself returns from an
    // open refused by the sharing manager once the critical-error handler has failed it.
    if (fd >= 0 && TakeSharing(files, fd, f.mode) == Sharing::kRefused) {
        CloseFds(files, f);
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

// Programs of other processes make names in the same directory: the stamp of the moment
// (the monotonic clock's nanoseconds) tells them apart, the count the names of one.
std::string UniqueName(int64_t stamp) {
    static unsigned counter = 0;
    uint32_t v = uint32_t(time(nullptr)) * 2654435761u ^ uint32_t(stamp ^ stamp >> 32) ^ ++counter;
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

}  // namespace

Dos::Impl::~Impl() {
    for (OpenFile& f : files)
        if (f.refs > 0) CloseFds(host_files, f);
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
        CloseFds(host_files, f);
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
    if (--f.refs == 0) CloseFds(host_files, f);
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

uint16_t Dos::Impl::OpenCreated(const std::string& path, uint8_t attributes, CreateHow how,
                                uint16_t& handle) {
    if (FreeHandle() < 0) return doserr::kTooManyOpenFiles;
    const host::OpenHow open_how{host::OpenAccess::kReadWrite, true, how != CreateHow::kTruncate};
    OpenFile f;
    f.mode = 0x02;  // read/write, compatibility
    f.host_path = path;
    if (int e = Retrying([&] { return host_files.Open(path, open_how, f.fd); }))
        return e == ENOENT ? MissingError(host_files, path) : FromErrno(e);
    host::FileStatus st;
    host_files.Status(f.fd, st);
    f.regular = st.IsRegular();
    if (!f.regular) f.device_info = path == "/dev/null" ? kNulInfo : kCharDeviceInfo;
    // Truncating only once the sharing check has passed keeps another program's data intact.
    if (uint16_t err = ApplySharing(host_files, f, open_how.access)) return err;
    if (how == CreateHow::kTruncate && f.regular) {
        if (int e = Retrying([&] { return host_files.Truncate(f.fd, 0); })) {
            CloseFds(host_files, f);
            return FromErrno(e);
        }
    }
    // The new handle keeps writing; the attribute stops later opens for writing.
    if ((attributes & attr::kReadOnly) && f.regular)
        host_files.SetPermissions(f.fd, st.permissions & ~0222u);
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
            std::string name = base + UniqueName(m.clock().MonotonicNs());
            std::string host_path;
            if (uint16_t err = Resolve(name, host_path)) return err;
            uint16_t err = OpenCreated(host_path, attributes, CreateHow::kNew, handle);
            if (err == doserr::kFileExists) continue;
            if (!err && made) *made = name;
            return err;
        }
        return doserr::kAccessDenied;
    }
    std::string host_path;
    if (uint16_t err = Resolve(path, host_path)) return err;
    host::FileStatus st;
    if (host_files.StatusOf(host_path, st) == 0) {
        if (how == CreateHow::kNew) return doserr::kFileExists;
        if (st.IsDirectory() || IsReadOnly(st)) return doserr::kAccessDenied;
    }
    return OpenCreated(host_path, attributes, how, handle);
}

uint16_t Dos::Open(std::string_view path, uint8_t mode, uint16_t& handle) {
    const uint8_t access = mode & 0x07;
    if (access > 2 || (mode & 0x70) > 0x40) return doserr::kInvalidAccess;
    host::Files& files = impl_->host_files;
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host)) return err;
    host::FileStatus st;
    if (int e = files.StatusOf(host, st))
        return e == ENOENT ? MissingError(files, host) : FromErrno(e);
    if (st.IsDirectory()) return doserr::kAccessDenied;
    // The read-only attribute holds for every user, as on DOS, not only where the host's
    // permissions hold.
    if (access != 0 && IsReadOnly(st)) return doserr::kAccessDenied;
    if (impl_->FreeHandle() < 0) return doserr::kTooManyOpenFiles;

    OpenFile f;
    f.mode = mode;
    f.host_path = host;
    f.regular = st.IsRegular();
    if (!f.regular) f.device_info = host == "/dev/null" ? kNulInfo : kCharDeviceInfo;
    // Write access opens the host file for reading too where it can, because the sharing
    // locks need a readable descriptor; the handle itself still refuses to read.
    host::OpenHow how{access == 0 ? host::OpenAccess::kRead : host::OpenAccess::kReadWrite};
    int e = Retrying([&] { return files.Open(host, how, f.fd); });
    if (e == EACCES && access == 1) {
        how.access = host::OpenAccess::kWrite;
        e = Retrying([&] { return files.Open(host, how, f.fd); });
        if (e == 0 &&
            Retrying([&] { return files.Open(host, {host::OpenAccess::kRead}, f.lock_fd); }) != 0)
            f.lock_fd = -1;
    }
    if (e) return e == ENOENT ? MissingError(files, host) : FromErrno(e);
    if (uint16_t err = ApplySharing(files, f, how.access)) return err;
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
    host::Files& files = impl_->host_files;
    auto* p = static_cast<uint8_t*>(dst);
    while (done < n) {
        size_t k = 0;
        if (int e = Retrying([&] { return files.Read(f->fd, p + done, size_t(n - done), k); })) {
            if (done > 0) break;
            return e == EIO ? doserr::kReadFault : FromErrno(e);
        }
        if (k == 0) break;
        done = uint16_t(done + k);
        // A device (the console, a pipe) gives what it has, as DOS reads a line from CON.
        if (!f->regular) break;
    }
    return doserr::kOk;
}

namespace {

bool DiskFull(int e) {
    return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

// Whether a write of n bytes at the file's position will find room on its disk. The room is
// taken now where the file system can (the file's size kept), so that the write that follows
// cannot fill the disk half-way; where it cannot, the disk's free room must hold what the
// write adds beyond the file's blocks.
bool RoomForWrite(Files& files, int fd, uint16_t n) {
    int64_t here = 0;
    if (files.Seek(fd, 0, host::Whence::kCurrent, here) != 0) return true;
    int e = Retrying([&] { return files.Reserve(fd, here, n); });
    if (e == 0) return true;
    if (DiskFull(e)) return false;
    host::FileStatus st;
    uint64_t room = 0;
    if (files.Status(fd, st) != 0 || files.FreeRoom(fd, room) != 0) return true;
    if (here + n <= std::max(st.allocated, st.size)) return true;
    return uint64_t(here + n - st.allocated) <= room;
}

// How long a write to a device (a terminal or socket left non-blocking) waits for the host to
// take any of it, as a DOS device driver times out a device that is not ready: then the write
// fails as a write fault.
constexpr int64_t kDeviceWriteTimeoutNs = 30'000'000'000;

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
    host::Files& files = impl_->host_files;
    if (n == 0) {
        // Writing nothing sets the file's end at the current position.
        if (!f->regular) return doserr::kOk;
        int64_t here = 0;
        int e = files.Seek(f->fd, 0, host::Whence::kCurrent, here);
        if (e == 0) e = Retrying([&] { return files.Truncate(f->fd, here); });
        return e ? FromErrno(e) : doserr::kOk;
    }
    // A write to a file is whole or not made: on a disk without the room for all of it, DOS's
    // full disk (nothing written, the program's "Disk write error") leaves the file as it
    // was, not cut short where the disk filled.
    if (f->regular && !RoomForWrite(files, f->fd, n)) return doserr::kOk;
    auto* p = static_cast<const uint8_t*>(src);
    int64_t give_up_ns = -1;
    while (done < n) {
        size_t k = 0;
        int e = Retrying([&] { return files.Write(f->fd, p + done, size_t(n - done), k); });
        if (e == EAGAIN) {
            // The device has no room: wait for it in the machine's one loop, which serves the
            // lines and the console meanwhile and ends the wait at a signal that ends the
            // program; timed by the PC's clock.
            Clock& clock = m_.clock();
            if (give_up_ns < 0) give_up_ns = clock.MonotonicNs() + kDeviceWriteTimeoutNs;
            if (m_.loop().WaitWritable(f->fd, give_up_ns)) continue;
            if (done > 0) break;
            return doserr::kWriteFault;
        }
        if (e) {
            // A full disk: DOS reports fewer bytes written, not an error, and the program
            // (the runtime: "Disk write error") tells its user.
            if (DiskFull(e) || done > 0) break;
            return e == EIO ? doserr::kWriteFault : FromErrno(e);
        }
        if (k == 0) break;
        done = uint16_t(done + k);
        give_up_ns = -1;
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
    int64_t pos = 0;
    if (int e = impl_->host_files.Seek(f->fd, offset,
                                       whence == 0   ? host::Whence::kStart
                                       : whence == 1 ? host::Whence::kCurrent
                                                     : host::Whence::kEnd,
                                       pos))
        return e == EINVAL ? doserr::kInvalidFunction : FromErrno(e);
    position = uint32_t(pos);
    return doserr::kOk;
}

int Dos::HostFd(uint16_t handle) const {
    const OpenFile* f = impl_->Lookup(handle);
    return f && !f->null_device ? f->fd : -1;
}

}  // namespace pc
