// A test host for the PC's files: every call goes to the host's own files, except the calls a
// test chooses, which fail with the error a board's machine gives (ENOSPC on a full disk,
// EACCES on a file it may not open, EAGAIN on a lock another program holds, EINTR where a
// signal came), a number of times or for ever. The DOS services and the door above them run
// as they are and meet the fault as they would on the board.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/host/files.h"

namespace testpc {

class FaultFiles final : public pc::host::Files {
  public:
    enum class Call { kOpen, kRead, kWrite, kReserve, kTruncate, kLockRange, kLockWhole };
    static constexpr int kForever = -1;

    explicit FaultFiles(std::unique_ptr<pc::host::Files> host = pc::host::MakeHostFiles())
        : host_(std::move(host)) {}

    // The next `times` calls of this kind on a file whose path ends in "/name" (any file for
    // "") fail with error; kForever: every one from now on. A device without room is a
    // descriptor that really has none (a full pipe): EAGAIN put on the write of one that has
    // room sends the writer back to a wait that its descriptor ends at once.
    void Fail(Call call, std::string name, int error, int times = kForever) {
        faults_.push_back({call, std::move(name), error, times});
    }
    void Heal() { faults_.clear(); }
    // Calls of this kind made on such a file so far, failed or not.
    int Calls(Call call, std::string_view name = "") const {
        int n = 0;
        for (const Made& m : made_)
            if (m.call == call && Names(m.path, name)) ++n;
        return n;
    }

    int Open(const std::string& path, pc::host::OpenHow how, int& fd) override {
        fd = -1;
        if (int e = Fault(Call::kOpen, path)) return e;
        int e = host_->Open(path, how, fd);
        if (e == 0) paths_[fd] = path;
        return e;
    }
    void Close(int fd) override {
        paths_.erase(fd);
        host_->Close(fd);
    }
    int Read(int fd, void* dst, size_t n, size_t& done) override {
        done = 0;
        if (int e = Fault(Call::kRead, PathOf(fd))) return e;
        return host_->Read(fd, dst, n, done);
    }
    int Write(int fd, const void* src, size_t n, size_t& done) override {
        done = 0;
        if (int e = Fault(Call::kWrite, PathOf(fd))) return e;
        return host_->Write(fd, src, n, done);
    }
    int Seek(int fd, int64_t offset, pc::host::Whence whence, int64_t& position) override {
        return host_->Seek(fd, offset, whence, position);
    }
    int Truncate(int fd, int64_t length) override {
        if (int e = Fault(Call::kTruncate, PathOf(fd))) return e;
        return host_->Truncate(fd, length);
    }
    int Reserve(int fd, int64_t offset, int64_t length) override {
        if (int e = Fault(Call::kReserve, PathOf(fd))) return e;
        return host_->Reserve(fd, offset, length);
    }
    int FreeRoom(int fd, uint64_t& bytes) override { return host_->FreeRoom(fd, bytes); }
    int Status(int fd, pc::host::FileStatus& st) override { return host_->Status(fd, st); }
    int SetPermissions(int fd, uint32_t permissions) override {
        return host_->SetPermissions(fd, permissions);
    }
    int LockRange(int fd, pc::host::LockKind kind, int64_t start, int64_t length) override {
        if (int e = Fault(Call::kLockRange, PathOf(fd))) return e;
        return host_->LockRange(fd, kind, start, length);
    }
    int UnlockRange(int fd, int64_t start, int64_t length) override {
        return host_->UnlockRange(fd, start, length);
    }
    bool OthersLockRange(int fd, pc::host::LockKind kind, int64_t start, int64_t length) override {
        return host_->OthersLockRange(fd, kind, start, length);
    }
    int LockWhole(int fd, pc::host::LockKind kind) override {
        if (int e = Fault(Call::kLockWhole, PathOf(fd))) return e;
        return host_->LockWhole(fd, kind);
    }
    bool WholeLocksAreRanges(int fd) override { return host_->WholeLocksAreRanges(fd); }
    int StatusOf(const std::string& path, pc::host::FileStatus& st, bool follow) override {
        return host_->StatusOf(path, st, follow);
    }
    int SetPermissionsOf(const std::string& path, uint32_t permissions) override {
        return host_->SetPermissionsOf(path, permissions);
    }
    int Remove(const std::string& path) override { return host_->Remove(path); }
    int ListDirectory(const std::string& dir,
                      const std::function<void(std::string_view)>& each) override {
        return host_->ListDirectory(dir, each);
    }
    int ChangeDirectory(const std::string& dir) override { return host_->ChangeDirectory(dir); }
    std::string CurrentDirectory() override { return host_->CurrentDirectory(); }
    int RealPath(const std::string& path, std::string& real) override {
        return host_->RealPath(path, real);
    }
    bool IsExecutable(const std::string& path) override { return host_->IsExecutable(path); }
    bool IsTerminal(int fd) override { return host_->IsTerminal(fd); }

  private:
    struct Planned {
        Call call;
        std::string name;
        int error;
        int times;
    };
    struct Made {
        Call call;
        std::string path;
    };

    static bool Names(const std::string& path, std::string_view name) {
        return name.empty() || (path.size() > name.size() && path.ends_with(name) &&
                                path[path.size() - name.size() - 1] == '/');
    }
    std::string PathOf(int fd) const {
        auto it = paths_.find(fd);
        return it == paths_.end() ? std::string() : it->second;
    }
    int Fault(Call call, const std::string& path) {
        made_.push_back({call, path});
        for (Planned& p : faults_) {
            if (p.call != call || p.times == 0 || !Names(path, p.name)) continue;
            if (p.times > 0) --p.times;
            return p.error;
        }
        return 0;
    }

    std::unique_ptr<pc::host::Files> host_;
    std::vector<Planned> faults_;
    std::vector<Made> made_;
    std::map<int, std::string> paths_;
};

}  // namespace testpc
