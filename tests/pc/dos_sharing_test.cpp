// Sharing modes hold between programs: a second process holds the file open with one mode,
// and this one opens it with another. The same table holds within one process, since every
// open is a description of its own, as under a sharing manager.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pc/dos.h"
#include "support/test_pc.h"

namespace {

struct ShareCase {
    const char* what;
    uint8_t held, asked;
    bool granted;
};

// Access in bits 0-2 (0 read, 1 write, 2 both), sharing in bits 4-6 (0x00 compatibility,
// 0x10 deny all, 0x20 deny write, 0x30 deny read, 0x40 deny none).
const ShareCase kCases[] = {
    {"deny-none readers", 0x40, 0x40, true},
    {"deny-none reader, then a deny-none writer", 0x40, 0x42, true},
    {"deny-all writer refuses a reader", 0x12, 0x40, false},
    {"a reader refuses a deny-all open", 0x40, 0x12, false},
    {"deny-write allows deny-none readers", 0x20, 0x40, true},
    {"deny-write allows deny-write readers", 0x20, 0x20, true},
    {"deny-write refuses writers", 0x20, 0x41, false},
    {"a writer refuses deny-write", 0x42, 0x20, false},
    {"deny-read refuses readers", 0x31, 0x40, false},
    {"deny-read allows writers", 0x31, 0x41, true},
    {"compatibility counts as deny-all", 0x02, 0x40, false},
    {"compatibility against a reader", 0x40, 0x00, false},
    {"compatibility against compatibility", 0x00, 0x00, false},
};

class DosSharingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(tmp.path() + "/NODE.DAT") << "shared";
        machine = std::make_unique<pc::Machine>(testpc::HeadlessConfig());
    }
    pc::Dos& dos() { return machine->dos(); }

    testpc::TempDir tmp;
    std::unique_ptr<pc::Machine> machine;
};

// A child process that opens the file with a mode, reports the result and holds the file
// open until told to end.
class Holder {
  public:
    Holder(pc::Dos& dos, uint8_t mode) {
        if (pipe(report_) != 0 || pipe(release_) != 0) ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            close(report_[0]);
            close(release_[1]);
            uint16_t h = 0;
            uint8_t err = uint8_t(dos.Open("node.dat", mode, h));
            if (write(report_[1], &err, 1) != 1) _exit(2);
            char c;
            [[maybe_unused]] ssize_t n = read(release_[0], &c, 1);
            _exit(0);
        }
        close(report_[1]);
        close(release_[0]);
        if (read(report_[0], &err_, 1) != 1) ADD_FAILURE() << "no report from the holder";
    }
    ~Holder() {
        close(release_[1]);  // the child's read ends, and so does the child
        int status = 0;
        waitpid(pid_, &status, 0);
        close(report_[0]);
    }
    uint8_t err() const { return err_; }

  private:
    int report_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
    uint8_t err_ = 0xFF;
};

// Another program on the host that locks the file its own way and holds the lock until told
// to end: a board that updates its drop file under flock or fcntl.
class HostLocker {
  public:
    enum Kind { kFlockEx, kFlockSh, kFcntlWriteAll, kFcntlWriteRecord, kFcntlReadAll };
    HostLocker(const std::string& path, Kind kind) {
        if (pipe(report_) != 0 || pipe(release_) != 0) ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            close(report_[0]);
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_whence = SEEK_SET;
            fl.l_type = kind == kFcntlReadAll ? F_RDLCK : F_WRLCK;
            fl.l_len = kind == kFcntlWriteRecord ? 6 : 0;
            bool ok = fd >= 0 && (kind == kFlockEx   ? flock(fd, LOCK_EX) == 0
                                  : kind == kFlockSh ? flock(fd, LOCK_SH) == 0
                                                     : fcntl(fd, F_SETLK, &fl) == 0);
            char c = ok ? 'y' : 'n';
            if (write(report_[1], &c, 1) != 1) _exit(2);
            [[maybe_unused]] ssize_t n = read(release_[0], &c, 1);
            _exit(0);
        }
        close(report_[1]);
        close(release_[0]);
        char c = 0;
        if (read(report_[0], &c, 1) != 1 || c != 'y') ADD_FAILURE() << "the lock was not taken";
    }
    ~HostLocker() {
        close(release_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(report_[0]);
    }

  private:
    int report_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The door reads the board's files with 0x22 (deny write) and writes them back with 0x12
// (deny all); a deny-none reader is what the display files use.
TEST_F(DosSharingTest, AnotherProgramsHostLocks) {
    const struct {
        const char* what;
        HostLocker::Kind kind;
        bool reader, read_deny_write, write_deny_all;  // granted?
    } cases[] = {
        {"flock exclusive", HostLocker::kFlockEx, false, false, false},
        {"flock shared", HostLocker::kFlockSh, true, true, false},
        {"fcntl write lock, whole file", HostLocker::kFcntlWriteAll, false, false, false},
        {"fcntl write lock, one record", HostLocker::kFcntlWriteRecord, false, false, false},
        {"fcntl read lock, whole file", HostLocker::kFcntlReadAll, false, false, false},
    };
    for (const auto& c : cases) {
        HostLocker lock(tmp.path() + "/NODE.DAT", c.kind);
        const std::pair<uint8_t, bool> opens[] = {
            {0x40, c.reader}, {0x22, c.read_deny_write}, {0x12, c.write_deny_all}};
        for (auto [mode, granted] : opens) {
            uint16_t h = 0;
            uint16_t err = dos().Open("NODE.DAT", mode, h);
            EXPECT_EQ(err, granted ? 0 : pc::doserr::kAccessDenied)
                << c.what << ", mode " << int(mode);
            if (!err) dos().Close(h);
        }
    }
    // And the other way: while the door holds the file, the board's non-blocking locks fail.
    uint16_t h = 0;
    ASSERT_EQ(dos().Open("NODE.DAT", 0x12, h), 0);
    int fd = open((tmp.path() + "/NODE.DAT").c_str(), O_RDWR);
    EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0);
    close(fd);
    dos().Close(h);
}

TEST_F(DosSharingTest, BetweenProcesses) {
    for (const ShareCase& c : kCases) {
        Holder holder(dos(), c.held);
        ASSERT_EQ(holder.err(), 0) << c.what;
        uint16_t h = 0;
        uint16_t err = dos().Open("NODE.DAT", c.asked, h);
        EXPECT_EQ(err, c.granted ? 0 : pc::doserr::kAccessDenied) << c.what;
        if (!err) dos().Close(h);
    }
}

TEST_F(DosSharingTest, WithinOneProcess) {
    for (const ShareCase& c : kCases) {
        uint16_t first = 0, second = 0;
        ASSERT_EQ(dos().Open("node.dat", c.held, first), 0) << c.what;
        uint16_t err = dos().Open("NODE.DAT", c.asked, second);
        EXPECT_EQ(err, c.granted ? 0 : pc::doserr::kAccessDenied) << c.what;
        if (!err) dos().Close(second);
        dos().Close(first);
        // Closing the holder lifts what it denied.
        ASSERT_EQ(dos().Open("NODE.DAT", c.asked, second), 0) << c.what;
        dos().Close(second);
    }
}

TEST_F(DosSharingTest, RefusedCreateLeavesTheDataAlone) {
    Holder reader(dos(), 0x40);
    ASSERT_EQ(reader.err(), 0);
    uint16_t h = 0;
    EXPECT_EQ(dos().Create("node.dat", 0, h), pc::doserr::kAccessDenied);
    std::ifstream in(tmp.path() + "/NODE.DAT");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "shared");
}

TEST_F(DosSharingTest, DuplicatesShareTheOpen) {
    // A duplicated handle is the same open, so it does not conflict with its original.
    uint16_t h = 0, copy = 0;
    ASSERT_EQ(dos().Open("node.dat", 0x12, h), 0);
    pc::Registers r;
    r.ax = 0x4500;
    r.bx = h;
    machine->Intr(0x21, r);
    ASSERT_FALSE(r.Carry());
    copy = r.ax;
    uint16_t done = 0;
    char buf[6];
    EXPECT_EQ(dos().Read(copy, buf, 6, done), 0);
    EXPECT_EQ(done, 6);
    Holder other(dos(), 0x40);
    EXPECT_EQ(other.err(), pc::doserr::kAccessDenied);
}

}  // namespace
