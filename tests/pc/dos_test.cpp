// DOS over the host: the path mapping, handles, file search, the PSP, the environment and
// the memory arena, through the services and through INT 21h.
#include "pc/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/test_pc.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// on the host before the next DOS call looks for them. Existing contents are replaced, and a
// failed open goes unreported.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so the tests compare the result with text
// that is not empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs each test on its own headless machine and temporary directory. Tests make host files
// through At() and then name them to DOS by relative paths, so the host's current directory has to
// be the temporary one. The scratch area is the guest memory through which INT 21h calls receive
// names and buffers.
class DosTest : public ::testing::Test {
  protected:
    void Boot(const std::function<void(pc::MachineConfig&)>& adjust = {}) {
        // The old machine has to be gone before the new one is built; assigning alone would let
        // the two overlap. Handles, segments and far pointers taken before a second Boot belong to
        // the old machine and must be fetched again.
        machine.reset();
        pc::MachineConfig c = testpc::HeadlessConfig();
        if (adjust) adjust(c);
        machine = std::make_unique<pc::Machine>(std::move(c));
        // The tests split these 512 bytes by hand: strings go to offset 0 unless told otherwise,
        // while results and longer-lived names sit at higher offsets.
        scratch = dos().AllocateProgramData(512);
    }
    void SetUp() override { Boot(); }
    void TearDown() override { machine.reset(); }

    pc::Dos& dos() { return machine->dos(); }
    pc::Memory& mem() { return machine->mem(); }
    std::string At(const std::string& rel) { return tmp.path() + "/" + rel; }

    // The high byte of ax picks the service and the low byte its subfunction or argument, as in
    // 0x4202 for a seek from the end. The callback runs after ax is set and fills in the other
    // registers. The returned copy holds the results, with carry set when the service failed and
    // the error code in AX.
    pc::Registers Int21(uint16_t ax, const std::function<void(pc::Registers&)>& set = {}) {
        pc::Registers r;
        r.ax = ax;
        if (set) set(r);
        machine->Intr(0x21, r);
        return r;
    }
    // A DOS string at the scratch area, for the calls that take DS:DX.
    pc::FarPtr Str(const std::string& s, uint16_t at = 0) {
        // Two strings at the same offset overwrite each other, so a name that must outlive the
        // next call needs an offset of its own.
        mem().WriteAsciiz(scratch + at, s);
        return scratch + at;
    }

    // Declared before the machine so that it is destroyed after it, with the directory still there
    // while the machine shuts down.
    testpc::TempDir tmp;
    std::unique_ptr<pc::Machine> machine;
    pc::FarPtr scratch{};
};

TEST_F(DosTest, PathMapping) {
    fs::create_directories(At("Data/Sub"));
    fs::create_directories(At("d/Inner"));
    WriteFile(At("Data/Sub/File.TXT"), "x");
    WriteFile(At("both.txt"), "lower");
    WriteFile(At("BOTH.TXT"), "upper");
    // ".." goes up the path as written, not to the directory a link leads into.
    fs::create_directory_symlink(At("Data/Sub"), At("Link"));
    WriteFile(At("Data/both.txt"), "under the link's target");
    Boot([&](pc::MachineConfig& c) { c.drives['D'] = tmp.path() + "/d/"; });

    const std::string t = tmp.path();
    struct Case {
        std::string dos, host;
    } cases[] = {
        {"data\\sub\\file.txt", t + "/Data/Sub/File.TXT"},
        {"DATA/SUB/FILE.TXT", t + "/Data/Sub/File.TXT"},
        {"data\\sub/..\\.\\SUB\\\\file.txt", t + "/Data/Sub/File.TXT"},
        {"both.txt", t + "/both.txt"},  // the exact spelling wins
        {"BOTH.TXT", t + "/BOTH.TXT"},
        {"Both.Txt", t + "/BOTH.TXT"},  // otherwise the first in byte order
        {"Link\\..\\both.txt", t + "/both.txt"},
        {"data\\New\\Made.Dat", t + "/Data/New/Made.Dat"},  // missing names keep their spelling
        {"C:\\etc\\hostname", "/etc/hostname"},
        {"\\etc", "/etc"},
        {"c:" + t.substr(0, 4) + "/../" + t + "/data", t + "/Data"},
        {"D:\\inner", t + "/d/Inner"},
        {"d:inner", t + "/d/Inner"},  // not the current drive: from its root
        {"D:\\..\\..\\x", t + "/d/x"},
        {"Q:\\x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(dos().HostPath(c.dos), c.host) << c.dos;

    uint16_t h = 0;
    EXPECT_EQ(dos().Open("Q:\\x", 0, h), pc::doserr::kInvalidDrive);
    pc::Registers r = Int21(0x4700, [&](pc::Registers& r) {
        r.set_dl(17);  // Q:
        r.ds = scratch.seg;
        r.si = scratch.off;
    });
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kInvalidDrive);
}

TEST_F(DosTest, CurrentDirectoryFollowsTheHostAndChdir) {
    // With no mapping of its own, C: stands for the host's root, so the DOS directory is the full
    // host path with its slashes turned round.
    std::string expect = "C:" + tmp.path();
    std::replace(expect.begin(), expect.end(), '/', '\\');
    EXPECT_EQ(dos().CurrentDirectory(), expect);

    fs::create_directories(At("Data/Sub"));
    Boot([&](pc::MachineConfig& c) { c.drives['C'] = tmp.path(); });
    // The host directory has not moved, but it is now the root of C:, so the same place has a
    // shorter DOS name.
    EXPECT_EQ(dos().CurrentDirectory(), "C:\\");
    pc::Registers r = Int21(0x3B00, [&](pc::Registers& r) {
        pc::FarPtr p = Str("data\\SUB");
        r.ds = p.seg;
        r.dx = p.off;
    });
    EXPECT_FALSE(r.Carry());
    // Changing directory in DOS moves the host process too. The name typed as "data\SUB" comes
    // back in the spelling found on the host.
    EXPECT_EQ(fs::current_path(), fs::path(At("Data/Sub")));
    EXPECT_EQ(dos().CurrentDirectory(), "C:\\Data\\Sub");
    r = Int21(0x4700, [&](pc::Registers& r) {
        r.ds = scratch.seg;
        r.si = scratch.off;
    });
    EXPECT_FALSE(r.Carry());
    // Function 47h leaves out the drive and the leading backslash, which CurrentDirectory()
    // includes.
    EXPECT_EQ(mem().ReadAsciiz(scratch), "Data\\Sub");
    // Function 19h counts drives from 0, so C: is 2 here although it would be 3 for function 47h.
    EXPECT_EQ(Int21(0x1900).al(), 2);  // C:
    // A leading backslash starts at the drive's root even though the current directory is now
    // Data\Sub.
    EXPECT_EQ(dos().HostPath("\\data"), At("Data"));

    r = Int21(0x3B00, [&](pc::Registers& r) {
        pc::FarPtr p = Str("\\nowhere");
        r.ds = p.seg;
        r.dx = p.off;
    });
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kPathNotFound);
}

TEST_F(DosTest, ReadWriteSeekRoundTripThroughInt21) {
    // Offset 400 keeps the name clear of the data written at 0 and read back at 100.
    pc::FarPtr name = Str("Round.Dat", 400);
    pc::Registers r = Int21(0x3C00, [&](pc::Registers& r) {
        r.ds = name.seg;
        r.dx = name.off;
    });
    ASSERT_FALSE(r.Carry());
    uint16_t h = r.ax;
    // Handles 0 to 4 are the standard devices, so a file can get 5 at the lowest.
    EXPECT_GE(h, 5);

    mem().Write(scratch, "hello, world", 12);
    r = Int21(0x4000, [&](pc::Registers& r) {
        r.bx = h;
        r.cx = 12;
        r.ds = scratch.seg;
        r.dx = scratch.off;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(r.ax, 12);

    r = Int21(0x4200, [&](pc::Registers& r) {  // to offset 7
        r.bx = h;
        r.dx = 7;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(r.ax, 7);
    // The read asks for 100 bytes but only 12 - 7 = 5 remain. A short count is a success, not an
    // error.
    r = Int21(0x3F00, [&](pc::Registers& r) {
        r.bx = h;
        r.cx = 100;
        r.ds = scratch.seg;
        r.dx = uint16_t(scratch.off + 100);
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(mem().ReadAsciiz(scratch + 100, 5), "world");

    // Seek from the end by -7, then a write of nothing ends the file there.
    r = Int21(0x4202, [&](pc::Registers& r) {
        r.bx = h;
        // CX:DX is one signed 32-bit offset, so CX must carry the sign: FFFF:FFF9 is -7. From the
        // end of 12 bytes that lands on 5, returned in DX:AX as 0:5.
        r.cx = 0xFFFF;
        r.dx = uint16_t(-7);
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(r.dx, 0);
    r = Int21(0x4000, [&](pc::Registers& r) {
        r.bx = h;
        r.cx = 0;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_FALSE(Int21(0x3E00, [&](pc::Registers& r) { r.bx = h; }).Carry());
    EXPECT_EQ(ReadFile(At("Round.Dat")), "hello");

    // The first close freed the handle, so a second one must be refused.
    r = Int21(0x3E00, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kInvalidHandle);
}

TEST_F(DosTest, AccessFollowsTheOpenMode) {
    WriteFile(At("f.txt"), "abc");
    uint16_t ro = 0, wo = 0, done = 0;
    char buf[4] = {};
    // The low bits of the mode give the access, 0 for reading and 1 for writing, and 0x40 is the
    // sharing mode that denies nothing to others. That lets both handles be open on one file at
    // once.
    ASSERT_EQ(dos().Open("F.TXT", 0x40, ro), 0);
    ASSERT_EQ(dos().Open("f.txt", 0x41, wo), 0);
    EXPECT_EQ(dos().Write(ro, "x", 1, done), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().Read(wo, buf, 3, done), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().Write(wo, "XY", 2, done), 0);
    // Each open has its own position, and the refused calls moved neither. The writer replaced
    // bytes 0 and 1, and the reader, still at 0, sees "XYc".
    EXPECT_EQ(dos().Read(ro, buf, 3, done), 0);
    EXPECT_EQ(std::string(buf, done), "XYc");
    EXPECT_EQ(dos().Close(ro), 0);
    EXPECT_EQ(dos().Close(wo), 0);
}

TEST_F(DosTest, ErrorCodes) {
    WriteFile(At("here.txt"), "x");
    fs::create_directories(At("dir"));
    uint16_t h = 0;
    uint32_t pos = 0;
    uint8_t a = 0;
    // A missing last name is "file not found", while a missing directory before it, or a plain
    // file used as one, is "path not found". Programs tell the two apart, so the mapping from host
    // errors must keep them distinct.
    EXPECT_EQ(dos().Open("missing.txt", 0, h), pc::doserr::kFileNotFound);
    EXPECT_EQ(dos().Open("nodir\\x.txt", 0, h), pc::doserr::kPathNotFound);
    EXPECT_EQ(dos().Open("here.txt\\x.txt", 0, h), pc::doserr::kPathNotFound);
    // Access 3 does not exist, and 0x70 puts 7 in the sharing bits, which is no sharing mode
    // either. Both are refused although the file is there.
    EXPECT_EQ(dos().Open("here.txt", 3, h), pc::doserr::kInvalidAccess);
    EXPECT_EQ(dos().Open("here.txt", 0x70, h), pc::doserr::kInvalidAccess);
    EXPECT_EQ(dos().Open("dir", 0, h), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().Create("nodir\\x.txt", 0, h), pc::doserr::kPathNotFound);
    EXPECT_EQ(dos().Delete("missing.txt"), pc::doserr::kFileNotFound);
    EXPECT_EQ(dos().Delete("nodir\\missing.txt"), pc::doserr::kPathNotFound);
    EXPECT_EQ(dos().Delete("dir"), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().GetAttributes("missing.txt", a), pc::doserr::kFileNotFound);
    EXPECT_EQ(dos().Seek(99, 0, 0, pos), pc::doserr::kInvalidHandle);
    ASSERT_EQ(dos().Open("here.txt", 0, h), 0);
    // Only origins 0, 1 and 2 exist. The next call aims at -5 from the start, and a target before
    // the file is an error rather than being moved up to 0.
    EXPECT_EQ(dos().Seek(h, 0, 3, pos), pc::doserr::kInvalidFunction);
    EXPECT_EQ(dos().Seek(h, -5, 0, pos), pc::doserr::kInvalidFunction);

    // Function 5Bh creates only what is not there yet. The name is matched without regard to case,
    // so HERE.TXT collides with here.txt, whose contents must survive.
    pc::Registers r = Int21(0x5B00, [&](pc::Registers& r) {
        pc::FarPtr p = Str("HERE.TXT");
        r.ds = p.seg;
        r.dx = p.off;
    });
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kFileExists);
    EXPECT_EQ(ReadFile(At("here.txt")), "x");
    EXPECT_TRUE(Int21(0x0100).Carry());  // not a service of this DOS
}

// Host permission bits do not stop a root user, so for these refusals to hold under every account
// DOS itself has to check the attribute on opening for writing, creating and deleting.
TEST_F(DosTest, ReadOnlyAttributeHoldsForEveryUser) {
    uint16_t h = 0, done = 0;
    uint8_t a = 0;
    ASSERT_EQ(dos().Create("ro.dat", pc::attr::kReadOnly, h), 0);
    EXPECT_EQ(dos().Write(h, "still", 5, done), 0);  // the creating handle writes
    EXPECT_EQ(dos().Close(h), 0);
    EXPECT_EQ(dos().GetAttributes("RO.DAT", a), 0);
    // The archive bit comes in addition to the attribute asked for at creation.
    EXPECT_EQ(a, pc::attr::kReadOnly | pc::attr::kArchive);
    EXPECT_EQ(dos().Open("ro.dat", 0x42, h), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().Create("ro.dat", 0, h), pc::doserr::kAccessDenied);
    EXPECT_EQ(dos().Delete("ro.dat"), pc::doserr::kAccessDenied);
    EXPECT_EQ(ReadFile(At("ro.dat")), "still");

    // The new set of attributes replaces the old one. Leaving out the read-only bit clears it,
    // after which opening for writing and deleting work.
    pc::Registers r = Int21(0x4301, [&](pc::Registers& r) {
        pc::FarPtr p = Str("ro.dat");
        r.ds = p.seg;
        r.dx = p.off;
        r.cx = pc::attr::kArchive | pc::attr::kHidden;
    });
    EXPECT_FALSE(r.Carry());
    EXPECT_EQ(dos().Open("ro.dat", 0x42, h), 0);
    EXPECT_EQ(dos().Close(h), 0);
    EXPECT_EQ(dos().Delete("ro.dat"), 0);
    EXPECT_FALSE(fs::exists(At("ro.dat")));
}

TEST_F(DosTest, DuplicatedHandlesShareThePosition) {
    WriteFile(At("dup.txt"), "0123456789");
    uint16_t h = 0, done = 0;
    char c = 0;
    ASSERT_EQ(dos().Open("dup.txt", 0x40, h), 0);
    pc::Registers r = Int21(0x4500, [&](pc::Registers& r) { r.bx = h; });
    ASSERT_FALSE(r.Carry());
    uint16_t copy = r.ax;
    EXPECT_NE(copy, h);
    // The position belongs to the open file, not to the handle: this read takes '0', the copy then
    // gets '1', and the redirected handle 1 further down gets '2'.
    ASSERT_EQ(dos().Read(h, &c, 1, done), 0);
    ASSERT_EQ(dos().Close(h), 0);  // the copy keeps the file open
    ASSERT_EQ(dos().Read(copy, &c, 1, done), 0);
    EXPECT_EQ(c, '1');

    // Forcing the file onto standard output redirects it; the old handle 1 is closed.
    EXPECT_EQ(dos().HostFd(1), 1);
    r = Int21(0x4600, [&](pc::Registers& r) {
        r.bx = copy;
        r.cx = 1;
    });
    ASSERT_FALSE(r.Carry());
    // Both DOS handles now answer with one host descriptor, so reading handle 1 continues where
    // the copy stopped.
    EXPECT_EQ(dos().HostFd(1), dos().HostFd(copy));
    ASSERT_EQ(dos().Read(1, &c, 1, done), 0);
    EXPECT_EQ(c, '2');
    EXPECT_EQ(dos().HostFd(3), -1);  // AUX has no host file
}

TEST_F(DosTest, HandleTableFillsUp) {
    WriteFile(At("many.txt"), "x");
    // The same file is opened over and over until the table is full; mode 0x40 keeps sharing from
    // ending the loop early.
    std::vector<uint16_t> handles;
    uint16_t h = 0, err = 0;
    while ((err = dos().Open("many.txt", 0x40, h)) == 0) handles.push_back(h);
    EXPECT_EQ(err, pc::doserr::kTooManyOpenFiles);
    EXPECT_EQ(handles.size(), 15u);  // 20 less the five standard handles
    // With the table full, this is the only free entry, so the next open has to return exactly
    // this number.
    EXPECT_EQ(dos().Close(handles[3]), 0);
    EXPECT_EQ(dos().Open("many.txt", 0x40, h), 0);
    EXPECT_EQ(h, handles[3]);
}

TEST_F(DosTest, StandardDevices) {
    uint16_t done = 0;
    char buf[8];
    EXPECT_EQ(dos().Write(4, "to the printer", 14, done), 0);  // PRN swallows
    EXPECT_EQ(done, 14);
    EXPECT_EQ(dos().Read(3, buf, 8, done), 0);  // AUX gives nothing
    EXPECT_EQ(done, 0);

    // Bit 7 of DX marks a character device. For a file the bit is clear and the low six bits hold
    // the drive counted from 0.
    pc::Registers r = Int21(0x4400, [](pc::Registers& r) { r.bx = 1; });
    EXPECT_FALSE(r.Carry());
    EXPECT_TRUE(r.dx & 0x80);
    uint16_t h = 0;
    ASSERT_EQ(dos().Create("plain.dat", 0, h), 0);
    r = Int21(0x4400, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_FALSE(r.Carry());
    EXPECT_EQ(r.dx & 0x80, 0);
    EXPECT_EQ(r.dx & 0x3F, 2);  // drive C
    // Bit 15 set would mean that the handle belongs to a network file.
    r = Int21(0x440A, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_FALSE(r.Carry());
    EXPECT_EQ(r.dx & 0x8000, 0);

    // NUL is a device in every directory; redirecting to it makes no file.
    EXPECT_EQ(dos().HostPath("sub\\nul.txt"), "/dev/null");
    // The device name must be caught before any path is mapped to the directory, with or without
    // an extension. Deleting it is refused, so the host's /dev/null stays.
    ASSERT_EQ(dos().Create("NUL", 0, h), 0);
    EXPECT_EQ(dos().Write(h, "gone", 4, done), 0);
    EXPECT_EQ(done, 4);
    r = Int21(0x4400, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_TRUE(r.dx & 0x80);
    EXPECT_EQ(dos().Delete("nul"), pc::doserr::kAccessDenied);
    EXPECT_FALSE(fs::exists(At("NUL")));
    EXPECT_TRUE(fs::exists("/dev/null"));
}

TEST_F(DosTest, FindFirstAndNext) {
    WriteFile(At("alpha.txt"), "abc");
    WriteFile(At("Beta.TXT"), "");
    WriteFile(At("gamma.dat"), "");
    WriteFile(At("README"), "");
    WriteFile(At(".hidden"), "");
    WriteFile(At("averylongname.text"), "");
    fs::create_directories(At("subdir"));
    fs::create_directories(At("empty"));

    // Runs a whole search and returns the names in the order found. Its err is the result of the
    // first call alone, 0 if that one matched.
    auto find = [&](const std::string& pattern, uint16_t attrs, uint16_t& err) {
        std::vector<std::string> names;
        // The transfer area lies 256 bytes above the pattern so that writing the one leaves the
        // other intact. Function 4Fh gets no pattern; it continues from the earlier call.
        pc::FarPtr dta = scratch + 256;
        Int21(0x1A00, [&](pc::Registers& r) {
            r.ds = dta.seg;
            r.dx = dta.off;
        });
        pc::Registers r = Int21(0x4E00, [&](pc::Registers& r) {
            pc::FarPtr p = Str(pattern);
            r.ds = p.seg;
            r.dx = p.off;
            r.cx = attrs;
        });
        err = r.Carry() ? r.ax : 0;
        while (!r.Carry()) {
            // The name field starts at 1Eh and has 13 bytes, the last for the terminator.
            names.push_back(mem().ReadAsciiz(dta + 0x1E, 13));
            r = Int21(0x4F00);
        }
        // A search that found something must end with "no more files". If nothing matched, the
        // loop never ran and the caller checks err instead.
        if (!names.empty()) {
            EXPECT_EQ(r.ax, pc::doserr::kNoMoreFiles) << pattern;
        }
        return names;
    };
    using V = std::vector<std::string>;
    // Names come in byte order, so capitals stand before small letters and a leading dot before
    // both. The attributes add directories or hidden entries to the plain files rather than
    // selecting them alone, and a dot file counts as hidden. "*.*" also matches README, which has
    // no dot. "averylongname.text" is cut to the 12 characters that fit.
    struct Case {
        std::string pattern;
        uint16_t attrs;
        V names;
        uint16_t err;
    } cases[] = {
        {"*.*", 0, {"Beta.TXT", "README", "alpha.txt", "averylongnam", "gamma.dat"}, 0},
        {"*.txt", 0, {"Beta.TXT", "alpha.txt"}, 0},
        {"*.*",
         pc::attr::kDirectory,
         {"Beta.TXT", "README", "alpha.txt", "averylongnam", "empty", "gamma.dat", "subdir"},
         0},
        {"*.*",
         pc::attr::kHidden,
         {".hidden", "Beta.TXT", "README", "alpha.txt", "averylongnam", "gamma.dat"},
         0},
        {"?ETA.*", 0, {"Beta.TXT"}, 0},
        {"readme.*", 0, {"README"}, 0},
        {"readme", 0, {"README"}, 0},
        {"SUBDIR", 0, {}, pc::doserr::kFileNotFound},  // a directory not asked for
        {"SUBDIR", pc::attr::kDirectory, {"subdir"}, 0},
        {"nothing.*", 0, {}, pc::doserr::kFileNotFound},
        {"nothing", 0, {}, pc::doserr::kFileNotFound},
        {"empty\\*.*", 0, {}, pc::doserr::kFileNotFound},
        {"nodir\\*.*", 0, {}, pc::doserr::kPathNotFound},
        {"*.*", pc::attr::kVolume, {}, pc::doserr::kFileNotFound},
    };
    for (const Case& c : cases) {
        uint16_t err = 0;
        EXPECT_EQ(find(c.pattern, c.attrs, err), c.names) << c.pattern;
        EXPECT_EQ(err, c.err) << c.pattern;
    }
}

// The long-name search gives host names whole in its find-data record, and its handle
// ends with the search or with 71A1h.
TEST_F(DosTest, LongNameFindFirstNextClose) {
    WriteFile(At("averylongname.text"), "12345");
    WriteFile(At("short.txt"), "");
    WriteFile(At("other.dat"), "");
    pc::FarPtr rec = scratch + 256;
    auto first = [&](const std::string& pattern) {
        return Int21(0x714E, [&](pc::Registers& r) {
            pc::FarPtr p = Str(pattern);
            r.ds = p.seg;
            r.dx = p.off;
            // 0x27 is archive, system, hidden and read-only together, so directories are not asked
            // for. SI = 1 asks for file times in the DOS format.
            r.cx = 0x27;
            r.si = 1;
            r.es = rec.seg;
            r.di = rec.off;
        });
    };
    // The pattern takes both .text and .txt and passes over other.dat, so exactly two records are
    // due.
    pc::Registers r = first("*.t*");
    ASSERT_FALSE(r.Carry());
    uint16_t h = r.ax;
    EXPECT_EQ(mem().ReadAsciiz(rec + 0x2C, 260), "averylongname.text");
    // The record keeps the low half of the size at 20h, here the five bytes of "12345", and the
    // time of the last write at 14h.
    EXPECT_EQ(mem().Dword(rec + 0x20), 5u);
    EXPECT_NE(mem().Dword(rec + 0x14), 0u);
    r = Int21(0x714F, [&](pc::Registers& r) {
        r.bx = h;
        r.es = rec.seg;
        r.di = rec.off;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(mem().ReadAsciiz(rec + 0x2C, 260), "short.txt");
    r = Int21(0x714F, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kNoMoreFiles);
    // Closing still succeeds after the search has run out. From then on the number is no longer
    // valid.
    EXPECT_FALSE(Int21(0x71A1, [&](pc::Registers& r) { r.bx = h; }).Carry());
    r = Int21(0x714F, [&](pc::Registers& r) { r.bx = h; });
    EXPECT_EQ(r.ax, pc::doserr::kInvalidHandle);
    // With no match the long-name search reports "no more files", where 4Eh reports "file not
    // found". A missing directory gives "path not found" in both.
    EXPECT_EQ(first("*.zip").ax, pc::doserr::kNoMoreFiles);
    EXPECT_EQ(first("nodir\\*.*").ax, pc::doserr::kPathNotFound);
}

TEST_F(DosTest, FindFillsTheDta) {
    // 70000 is more than 16 bits can hold, so the size is right only if both halves of the
    // doubleword are filled.
    WriteFile(At("dated.txt"), std::string(70000, 'x'));
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 21;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 31;
    // Lets the library decide on daylight saving time, so 13:45:31 is local time in whatever zone
    // the host uses, as DOS file times are.
    t.tm_isdst = -1;
    timeval tv[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
    ASSERT_EQ(utimes(At("dated.txt").c_str(), tv), 0);

    ASSERT_EQ(dos().FindFirst("DATED.*", 0), 0);
    pc::FarPtr dta = dos().Dta();
    // The default area is also where the command tail lies, so a program has to read its
    // parameters before its first search.
    EXPECT_EQ(dta, (pc::FarPtr{dos().PspSegment(), 0x80}));  // the default DTA
    EXPECT_EQ(mem().Byte(dta + 0x15), pc::attr::kArchive);
    // Hour, minute and half-seconds share one word: 13, 45 and 31 / 2 = 15 give 0x6DAF, and the
    // odd second is lost. The date word counts years from 1980: 46, 12 and 21 give 0x5D95.
    EXPECT_EQ(mem().Word(dta + 0x16), 13 << 11 | 45 << 5 | 15);
    EXPECT_EQ(mem().Word(dta + 0x18), (2026 - 1980) << 9 | 12 << 5 | 21);
    EXPECT_EQ(mem().Dword(dta + 0x1A), 70000u);
    EXPECT_EQ(mem().ReadAsciiz(dta + 0x1E, 13), "dated.txt");
    EXPECT_EQ(dos().FindNext(), pc::doserr::kNoMoreFiles);

    pc::Registers r = Int21(0x2F00);
    EXPECT_EQ(r.es, dta.seg);
    EXPECT_EQ(r.bx, dta.off);
}

TEST_F(DosTest, CommandTailAndParameters) {
    Boot([](pc::MachineConfig& c) { c.args = {"-N2", "C:\\BBS\\DOOR.SYS", "x"}; });
    const uint16_t psp = dos().PspSegment();
    // The arguments are joined by single spaces, with none in front. The length byte, 21 here,
    // does not count the carriage return that follows the text.
    const std::string tail = "-N2 C:\\BBS\\DOOR.SYS x";
    EXPECT_EQ(mem().Byte({psp, 0x80}), tail.size());
    EXPECT_EQ(mem().ReadAsciiz({psp, 0x81}, tail.size()), tail);
    EXPECT_EQ(mem().Byte({psp, uint16_t(0x81 + tail.size())}), '\r');
    EXPECT_EQ(pc::rt::ParamCount(), 3);
    EXPECT_EQ(pc::rt::ParamStr(2), "C:\\BBS\\DOOR.SYS");
    EXPECT_EQ(pc::rt::ParamStr(0), "C:\\usr\\local\\bin\\speedgate");
    // The first two parameters as file control blocks.
    EXPECT_EQ(mem().ReadAsciiz({psp, 0x5D}, 11), "-N2        ");
    EXPECT_EQ(mem().Byte({psp, 0x6C}), 3);  // C:, and no plain name before the "\"
    EXPECT_EQ(mem().ReadAsciiz({psp, 0x6D}, 11), "           ");

    // DOS passes 126 characters at most; the door sees what DOS gives it.
    Boot([](pc::MachineConfig& c) { c.args = {std::string(100, 'a'), std::string(50, 'b')}; });
    const uint16_t psp2 = dos().PspSegment();
    // The two arguments and a space make 151 characters. The first 126 are kept: 100 of 'a', the
    // space and 25 of 'b'. The carriage return then falls on offset FFh, the last byte of the PSP.
    EXPECT_EQ(mem().Byte({psp2, 0x80}), 126);
    EXPECT_EQ(mem().Byte({psp2, 0x81 + 126}), '\r');
    EXPECT_EQ(pc::rt::ParamCount(), 2);
    EXPECT_EQ(pc::rt::ParamStr(2), std::string(25, 'b'));
}

TEST_F(DosTest, EnvironmentBlock) {
    Boot([](pc::MachineConfig& c) {
        c.environment = {"PATH=/usr/bin:/bin", "HOME=/root", "not a variable"};
    });
    const uint16_t env = dos().EnvironmentSegment();
    EXPECT_EQ(mem().Word({dos().PspSegment(), 0x2C}), env);
    std::string block(64, '\0');
    mem().Read({env, 0}, block.data(), block.size());
    // The text contains zero bytes, so its length of 33 must be given. Each string ends in a zero,
    // an empty string ends the list, and a word of 1 leads to the program's path. The colon in
    // PATH becomes a semicolon, and the entry without "=" is dropped.
    const std::string expect = std::string("PATH=/usr/bin;/bin\0HOME=/root\0\0\x01\0", 33) +
                               "C:\\usr\\local\\bin\\speedgate" + std::string(1, '\0');
    EXPECT_EQ(block.substr(0, expect.size()), expect);

    // An empty environment still leads to the program's path.
    Boot();
    EXPECT_EQ(pc::rt::ParamStr(0), "C:\\usr\\local\\bin\\speedgate");

    // The block holds 32 KB at most: the strings that do not fit are left out.
    Boot([](pc::MachineConfig& c) {
        for (int i = 0; i < 40; ++i)
            c.environment.push_back("V" + std::to_string(i) + "=" + std::string(1000, 'v'));
        c.environment.push_back("LAST=1");
    });
    const uint16_t big = dos().EnvironmentSegment();
    // The arena header is the paragraph before the block, with the block's size in paragraphs at
    // offset 3.
    const uint16_t paras = mem().Word({uint16_t(big - 1), 3});
    EXPECT_LE(paras * 16, 32768);
    std::vector<std::string> names;
    // Steps from string to string past each terminator and stops at the empty string that ends the
    // list.
    for (uint16_t off = 0; mem().Byte({big, off}) != 0;) {
        std::string s = mem().ReadAsciiz({big, off}, 2000);
        names.push_back(s.substr(0, s.find('=')));
        off = uint16_t(off + s.size() + 1);
    }
    // Ten strings of 1004 bytes and 22 of 1005 take 32150; one more would pass 32768. The long
    // ones after that are skipped, but the search for room goes on, so the short LAST still gets
    // in as the 33rd.
    EXPECT_EQ(names.size(), 33u);
    EXPECT_EQ(names.back(), "LAST");
    EXPECT_EQ(pc::rt::ParamStr(0), "C:\\usr\\local\\bin\\speedgate");
}

TEST_F(DosTest, ProgramPathInTheDriveItLivesOn) {
    Boot([&](pc::MachineConfig& c) {
        // The host path is shortened by the drive's root. The test never makes the program file,
        // so the result depends on the name alone.
        c.drives['C'] = tmp.path();
        c.program_path = tmp.path() + "/bin/speedgate";
    });
    EXPECT_EQ(pc::rt::ParamStr(0), "C:\\bin\\speedgate");
}

TEST_F(DosTest, ArenaAndPsp) {
    pc::Registers r = Int21(0x5200);
    // Function 52h returns a pointer into DOS's own tables, and the word just before it holds the
    // segment of the first arena header.
    const uint16_t first = mem().Word({r.es, uint16_t(r.bx - 2)});
    const uint16_t psp = dos().PspSegment();
    EXPECT_EQ(Int21(0x6200).bx, psp);

    // An arena header has its type at 0, the owner's PSP at 1 and the size in paragraphs at 3. 'M'
    // means that another block follows and 'Z' marks the last.
    struct Block {
        char type;
        uint16_t seg, owner, size;
    };
    std::vector<Block> chain;
    // Kept in 32 bits so that a wrong size shows up as a sum past 0xA000 instead of wrapping
    // round.
    uint32_t seg = first;
    for (;;) {
        // Bounds the walk, so a damaged chain fails the test rather than looping for ever.
        ASSERT_LT(chain.size(), 16u);
        char type = char(mem().Byte({uint16_t(seg), 0}));
        ASSERT_TRUE(type == 'M' || type == 'Z');
        chain.push_back(
            {type, uint16_t(seg), mem().Word({uint16_t(seg), 1}), mem().Word({uint16_t(seg), 3})});
        // The size leaves out the header's own paragraph, hence the extra 1 to reach the next
        // header.
        seg += chain.back().size + 1u;
        if (type == 'Z') break;
    }
    EXPECT_EQ(seg, 0xA000u);  // the sizes and headers add up to 640 KB
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].seg + 1, dos().EnvironmentSegment());
    EXPECT_EQ(chain[0].owner, psp);
    EXPECT_EQ(chain[1].seg + 1, psp);
    EXPECT_EQ(chain[1].owner, psp);
    EXPECT_EQ(chain[1].size, pc::arena::kProgramBlockParagraphs);
    // The name field has eight characters, so the ninth letter of the program's name is cut off.
    EXPECT_EQ(mem().ReadAsciiz({chain[1].seg, 8}, 8), "SPEEDGAT");
    EXPECT_EQ(chain[2].owner, 0);

    // The bytes CD 20 are INT 20h, the old way to end a program. The word after them is the first
    // segment past the program's memory, which is where the free block's header lies.
    EXPECT_EQ(mem().Word({psp, 0}), 0x20CD);
    EXPECT_EQ(mem().Word({psp, 2}), chain[2].seg);
    EXPECT_EQ(mem().Far({psp, 0x12}), machine->cpu().Vector(0x24));
    // One byte for each handle: the five standard devices are open and 0xFF marks a free entry.
    // The count and the far pointer checked below are how a program finds this table.
    const uint8_t table[20] = {0,    1,    2,    3,    4,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(mem().At({psp, 0x18}), table, 20), 0);
    EXPECT_EQ(mem().Word({psp, 0x32}), 20);
    EXPECT_EQ(mem().Far({psp, 0x34}), (pc::FarPtr{psp, 0x18}));
    // Offset 50h holds an INT instruction followed at 52h by a far return, so a program can reach
    // DOS with a far call.
    EXPECT_EQ(mem().Byte({psp, 0x50}), 0xCD);
    EXPECT_EQ(mem().Byte({psp, 0x52}), 0xCB);
}

TEST_F(DosTest, ProgramDataIsCarvedFromTheProgramsBlock) {
    const uint16_t psp = dos().PspSegment();
    pc::FarPtr a = dos().AllocateProgramData(20);
    pc::FarPtr b = dos().AllocateProgramData(16);
    pc::FarPtr c = dos().AllocateProgramData(0);
    EXPECT_GE(a.seg, psp + pc::arena::kKernelParagraphs);
    EXPECT_EQ(a.off, 0);
    // Space is handed out in whole paragraphs: 20 bytes take two, while 16 fit one exactly, as the
    // next line shows.
    EXPECT_EQ(b.seg, a.seg + 2);
    EXPECT_EQ(c.seg, b.seg + 1);
    pc::FarPtr last = c;
    try {
        // Each 0x1000 bytes are 0x100 paragraphs. The loop runs until std::bad_alloc, after which
        // the last piece must lie within the block and leave too little room behind it for
        // another.
        for (;;) last = dos().AllocateProgramData(0x1000);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_LE(last.seg + 0x100, psp + pc::arena::kProgramBlockParagraphs);
    EXPECT_GT(last.seg + 0x200, psp + pc::arena::kProgramBlockParagraphs);
}

TEST_F(DosTest, MemoryBlocks) {
    const uint16_t psp = dos().PspSegment();
    // No block can be this large, so the call fails and returns the largest free size in BX.
    // Programs use it to ask how much memory there is.
    pc::Registers r = Int21(0x4800, [](pc::Registers& r) { r.bx = 0xFFFF; });
    ASSERT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kNotEnoughMemory);
    const uint16_t largest = r.bx;
    // The free block's header sits right after the program's block and costs one paragraph, so it
    // is taken off the space up to 0xA000.
    EXPECT_EQ(largest, 0xA000 - (psp + pc::arena::kProgramBlockParagraphs) - 1);

    r = Int21(0x4800, [](pc::Registers& r) { r.bx = 0x100; });
    ASSERT_FALSE(r.Carry());
    const uint16_t block = r.ax;
    EXPECT_EQ(block, psp + pc::arena::kProgramBlockParagraphs + 1);
    EXPECT_EQ(mem().Word({uint16_t(block - 1), 1}), psp);

    // The door's own block shrinks to its kernel and grows back over the freed space.
    r = Int21(0x4900, [&](pc::Registers& r) { r.es = block; });
    ASSERT_FALSE(r.Carry());
    r = Int21(0x4A00, [&](pc::Registers& r) {
        r.es = psp;
        r.bx = pc::arena::kKernelParagraphs;
    });
    ASSERT_FALSE(r.Carry());
    r = Int21(0x4800, [](pc::Registers& r) { r.bx = 0xFFFF; });
    // The paragraphs given back must join the free block behind them; left as two blocks, the
    // largest would be smaller than this.
    EXPECT_EQ(r.bx, 0xA000 - (psp + pc::arena::kKernelParagraphs) - 1);
    r = Int21(0x4A00, [&](pc::Registers& r) {
        r.es = psp;
        r.bx = 0xF000;
    });
    ASSERT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kNotEnoughMemory);
    // A block growing in place absorbs the following header as well, so no paragraph is taken off
    // here.
    EXPECT_EQ(r.bx, 0xA000 - psp);
    // A refused resize must leave the block at its old size.
    EXPECT_EQ(mem().Word({uint16_t(psp - 1), 3}), pc::arena::kKernelParagraphs);
    r = Int21(0x4A00, [&](pc::Registers& r) {
        r.es = psp;
        r.bx = pc::arena::kProgramBlockParagraphs;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_EQ(mem().Word({uint16_t(psp - 1), 3}), pc::arena::kProgramBlockParagraphs);

    r = Int21(0x4900, [&](pc::Registers& r) { r.es = 0x1234; });
    ASSERT_TRUE(r.Carry());
    EXPECT_EQ(r.ax, pc::doserr::kInvalidBlock);
}

TEST_F(DosTest, CreateUniqueAndNew) {
    // The service appends the new name to this string in place, so the buffer needs room after the
    // directory. A path without a drive letter is taken on the current drive, which lets the
    // result be used as a host path below.
    pc::FarPtr p = Str(tmp.path() + "/", 0);
    pc::Registers r = Int21(0x5A00, [&](pc::Registers& r) {
        r.ds = p.seg;
        r.dx = p.off;
    });
    ASSERT_FALSE(r.Carry());
    std::string made = mem().ReadAsciiz(p);
    // The generated name adds eight characters after the slash and has no extension.
    ASSERT_EQ(made.size(), tmp.path().size() + 1 + 8);
    EXPECT_TRUE(fs::exists(made));
    // Here the directory has no separator at its end, so the service has to supply one itself.
    r = Int21(0x5A00, [&](pc::Registers& r) {
        pc::FarPtr q = Str(".", 200);
        r.ds = q.seg;
        r.dx = q.off;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_NE(mem().ReadAsciiz(scratch + 200), made);

    r = Int21(0x5B00, [&](pc::Registers& r) {
        pc::FarPtr q = Str("fresh.dat", 300);
        r.ds = q.seg;
        r.dx = q.off;
    });
    ASSERT_FALSE(r.Carry());
    EXPECT_TRUE(fs::exists(At("fresh.dat")));
}

TEST_F(DosTest, DateTimeVersionVectors) {
    pc::Registers r = Int21(0x2A00);
    EXPECT_EQ(r.cx, 2026);
    EXPECT_EQ(r.dh(), 12);
    EXPECT_EQ(r.dl(), 21);
    // Weekdays count from 0 for Sunday.
    EXPECT_EQ(r.al(), 1);  // a Monday
    // 3723.45 seconds are 1 hour, 2 minutes and 3.45 seconds, which takes the clock from noon to
    // 13:02:03.45. The fraction comes back in DL as 45 hundredths.
    static_cast<pc::ManualClock&>(machine->clock()).AdvanceNs(3'723'450'000'000);
    r = Int21(0x2C00);
    EXPECT_EQ(r.ch(), 13);
    EXPECT_EQ(r.cl(), 2);
    EXPECT_EQ(r.dh(), 3);
    EXPECT_EQ(r.dl(), 45);
    r = Int21(0x3000);
    EXPECT_EQ(r.al(), 5);
    EXPECT_EQ(r.ah(), 0);

    // AL names the vector, 60h. It is set from DS:DX but read back in ES:BX.
    Int21(0x2560, [](pc::Registers& r) {
        r.ds = 0x1234;
        r.dx = 0x5678;
    });
    r = Int21(0x3560);
    EXPECT_EQ(r.es, 0x1234);
    EXPECT_EQ(r.bx, 0x5678);
    // The low byte of AX is the exit code. This call ends the program, so it comes last in the
    // test.
    EXPECT_EQ(testpc::HaltCode([&] { Int21(0x4C07); }), 7);
}

TEST_F(DosTest, ParseFileNameIntoFcb) {
    // Flag bit 0 skips a leading separator, and bits 1 to 3 keep the old drive, name and extension
    // where the text gives none. In ";x*.?a" the star fills the name with question marks, and AL
    // is 1 for a wildcard. An unmapped drive gives 0xFF, but its number and name are still stored.
    // Parts that are too long are cut yet read to the end, so used is 18 for the long name.
    struct Case {
        std::string text;
        uint8_t flags;
        uint8_t drive;
        std::string name;  // 11 characters, name and extension
        uint8_t al;
        uint16_t used;
    } cases[] = {
        {"door.sys", 0, 0, "DOOR    SYS", 0, 8},
        {"  c:Door.Sys rest", 0, 3, "DOOR    SYS", 0, 12},
        {";x*.?a", 1, 0, "X????????A ", 1, 6},
        {"averylongname.text", 0, 0, "AVERYLONTEX", 0, 18},
        {"q:file", 0, 17, "FILE       ", 0xFF, 6},
        {"\\path", 0, 0, "           ", 0, 0},
        {"", 0x0E, 9, "KEPTNAMEEXT", 0, 0},  // drive, name and extension kept
    };
    for (const Case& c : cases) {
        pc::FarPtr fcb = scratch + 300;
        // The block starts with a known drive and name, so fields that were cleared can be told
        // from fields that were kept.
        mem().SetByte(fcb, 9);
        mem().Write(fcb + 1, "KEPTNAMEEXT", 11);
        pc::FarPtr text = Str(c.text);
        pc::Registers r = Int21(uint16_t(0x2900 | c.flags), [&](pc::Registers& r) {
            r.ds = text.seg;
            r.si = text.off;
            r.es = fcb.seg;
            r.di = fcb.off;
        });
        EXPECT_EQ(r.al(), c.al) << c.text;
        // SI is left on the first character not used, which lets a program parse the next name
        // from there. At "\path" it does not move at all.
        EXPECT_EQ(r.si - text.off, c.used) << c.text;
        EXPECT_EQ(mem().Byte(fcb), c.drive) << c.text;
        EXPECT_EQ(mem().ReadAsciiz(fcb + 1, 11), c.name) << c.text;
    }
}

}  // namespace
