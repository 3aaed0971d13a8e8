#include "launch/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "door/door.h"
#include "launch/environment.h"
#include "launch/pc_doubles.h"
#include "launch/swap.h"
#include "pc/dos.h"
#include "support/door_fixture.h"

namespace {

using launchtest::ArenaImage;
using launchtest::FakeEms;
using launchtest::FakeExec;
using launchtest::FakeXms;
namespace fs = std::filesystem;

// Tests built on this class call Boot themselves, because each needs its own environment and often
// its files in place first.
class LaunchTest : public testpc::DoorFixture {
  protected:
    // The single byte is no real program. Only the name and the existence of the file count, since
    // the fake EXEC does not run its contents.
    void Touch(const std::string& rel) {
        fs::path p = Path(rel);
        fs::create_directories(p.parent_path());
        testpc::WriteFile(p.string(), "x", 1);
    }
    // The DOS form of a path below the test's directory.
    std::string Dos(const std::string& rel) {
        // Asks the running machine for its directory, so it can be used only after Boot.
        std::string s = pc::M().dos().CurrentDirectory() + "\\" + rel;
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    uint16_t Psp() { return pc::M().dos().PspSegment(); }
    // A block of the door's own besides its program block, as its heap would take one.
    uint16_t AllocateBlock(uint16_t paragraphs, uint8_t fill) {
        pc::Registers r;
        // DOS function 48h takes the size in BX as 16-byte paragraphs and returns the segment in
        // AX, or sets carry on failure.
        r.ax = 0x4800;
        r.bx = paragraphs;
        pc::Intr(0x21, r);
        EXPECT_FALSE(r.Carry());
        // The bytes count up from the fill value and wrap at 256, so a block that comes back
        // shifted by a few bytes differs from the original. A constant fill would hide that.
        for (uint32_t i = 0; i < uint32_t(paragraphs) * 16; ++i)
            *pc::M().mem().Linear(uint32_t(r.ax) * 16 + i) = uint8_t(fill + i);
        return r.ax;
    }
    // Recognises a swap file by its name alone: exactly eight upper-case hexadecimal digits and no
    // extension. Test files such as CHILD.COM therefore do not count.
    std::vector<std::string> SwapFilesIn(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (std::string n = e.path().filename().string();
                e.is_regular_file() && n.size() == 8 &&
                n.find_first_not_of("0123456789ABCDEF") == std::string::npos)
                names.push_back(n);
        return names;
    }
};

TEST_F(LaunchTest, FindProgramOrderAndPath) {
    // bin/TOOL.EXE is there to lose: the current directory is searched before the PATH, so TOOL
    // must still give the TOOL.COM beside it.
    for (const char* f : {"TOOL.COM", "TOOL.EXE", "TOOL.BAT", "ONLY.EXE", "RUN.BAT",
                          "bin/PTOOL.EXE", "bin/TOOL.EXE", "sub/DEEP.COM"})
        Touch(f);
    fs::create_directories(Path("TOOLDIR"));
    Boot({}, {"PATH=" + dir_.path() + "/nothere::" + dir_.path() + "/bin"});
    struct Case {
        const char* name;
        // 1 is a .COM or .EXE file, 2 a batch file that needs the interpreter, 0 nothing found,
        // and a negative value a name or path that cannot be used.
        int16_t kind;
        std::string found;  // below the test's directory; empty = unchanged or none
    };
    const Case cases[] = {
        {"TOOL", 1, "TOOL.COM"},      // .COM before .EXE before .BAT
        {"tool.exe", 1, "tool.exe"},  // an extension given is taken as it is
        {"TOOL.BAT", 2, "TOOL.BAT"},
        {"RUN", 2, "RUN.BAT"},
        {"ONLY", 1, "ONLY.EXE"},
        {"  ONLY", 1, "ONLY.EXE"},
        {"PTOOL", 1, "bin\\PTOOL.EXE"},  // along the PATH, empty entries skipped
        {"sub\\PTOOL", 0, ""},           // a directory given: no PATH search
        {"sub/DEEP", 1, "sub\\DEEP.COM"},
        {"NONE", 0, ""},
        {"TOOLDIR", 0, ""},  // a directory is no program
        {"*.COM", -3, ""},
        {"sub\\", -3, ""},
        {"Q:TOOL", -4, ""},
        {"nothere\\x\\TOOL", -2, ""},
        {"", -7, ""},  // no interpreter known yet
    };
    for (const Case& c : cases) {
        // The argument is both input and output: a hit replaces it with the full DOS path.
        PStr name = c.name;
        EXPECT_EQ(FindProgram(name), c.kind) << c.name;
        // For failures the field is empty and the name is not checked.
        if (!c.found.empty()) {
            EXPECT_EQ(name.str(), Dos(c.found)) << c.name;
        }
    }
}

TEST_F(LaunchTest, ResolvePathFlags) {
    Touch("d/F.TXT");
    Boot();
    struct Case {
        const char* text;
        bool dir_as_file;
        // In these cases 0x01 goes with a wildcard, 0x02 with an extension, 0x04 with a file name,
        // 0x08 with a directory part and 0x20 with a file that exists. The high byte is the DOS
        // attribute of what was found, so a directory (0x10) adds 0x1000. Negative values are
        // errors.
        int16_t flags;
        std::string path;  // below the test's directory
    };
    const Case cases[] = {
        {"d\\F.TXT", true, 0x2000 | 0x20 | 0x08 | 0x04 | 0x02, "d\\F.TXT"},
        {"d\\..\\d\\NEW.TXT", false, 0x08 | 0x04 | 0x02, "d\\NEW.TXT"},
        {"d", false, 0x1000 | 0x08, "d\\"},  // a directory taken as the directory
        {"d", true, 0x04, "d"},              // ... or as a file that is not there
        {"d\\.", false, 0x1000 | 0x08, "d\\"},
        {"d\\*.TXT", false, 0x08 | 0x04 | 0x02 | 0x01, "d\\*.TXT"},
        {"x\\F.TXT", false, -2, ""},
        {"d\\...\\F", false, -3, ""},
        {"1:F", false, -4, ""},
    };
    for (const Case& c : cases) {
        PStr out;
        int16_t r = ResolvePath(c.text, c.dir_as_file, out);
        // Bit 0x2000 is the archive attribute that every host file has.
        EXPECT_EQ(r, c.flags) << c.text;
        // An error leaves the output empty. A path taken as a directory ends in a backslash, which
        // lets a file name be appended directly.
        EXPECT_EQ(out.str(), c.path.empty() ? "" : Dos(c.path)) << c.text;
    }
    PStr root;
    EXPECT_EQ(ResolvePath("C:\\", false, root), 0x1000 | 0x10 | 0x08);
    EXPECT_EQ(root.str(), "C:\\");
    // The critical-error vector is the door's again afterwards.
    pc::FarPtr v = pc::M().cpu().Vector(0x24);
    // Takes the path of an existing file, so the disk really is consulted between the two readings
    // of the vector.
    ResolvePath("d\\F.TXT", true, root);
    EXPECT_EQ(pc::M().cpu().Vector(0x24), v);
    // Looking into directories must not leave the process in another one, because later relative
    // names depend on it.
    EXPECT_EQ(fs::current_path(), fs::path(dir_.path()));
}

TEST_F(LaunchTest, ComspecSplitAndFallbacks) {
    Touch("DOS/COMMAND.COM");
    Touch("bin/COMMAND.COM");
    std::string dos_dir = dir_.path();  // the test's directory below C:'s root, DOS form
    for (char& c : dos_dir)
        if (c == '/') c = '\\';
    struct Case {
        std::string comspec;  // empty: unset
        std::string path_dir;
        bool in_cwd;
        std::string found;  // empty: none
        std::string args;
    };
    // Leading blanks and tabs are skipped, and the path ends at the first blank or semicolon. What
    // follows becomes the arguments, with a blank added so that more can be joined on; without
    // arguments the string stays empty. If the named file does not exist, its arguments are
    // dropped with it: "/P" does not reach the interpreter found on the PATH.
    const Case cases[] = {
        {" \tC:" + dos_dir + "\\DOS\\COMMAND.COM /E:1024", "", false, "DOS\\COMMAND.COM",
         "/E:1024 "},
        {"C:" + dos_dir + "\\DOS\\COMMAND.COM", "", false, "DOS\\COMMAND.COM", ""},
        {"C:" + dos_dir + "\\DOS\\COMMAND.COM;x", "", false, "DOS\\COMMAND.COM", ";x "},
        {"", "", true, "COMMAND.COM", ""},
        {"", "bin", false, "bin\\COMMAND.COM", ""},
        {"C:\\NOWHERE\\SHELL.COM /P", "bin", false, "bin\\COMMAND.COM", ""},
        {"", "", false, "", ""},
    };
    for (const Case& c : cases) {
        // The file is made or removed for each row, as a copy left in the current directory would
        // be found by the rows that expect another one or none.
        if (c.in_cwd)
            Touch("COMMAND.COM");
        else
            fs::remove(Path("COMMAND.COM"));
        std::vector<std::string> env;
        if (!c.comspec.empty()) env.push_back("COMSPEC=" + c.comspec);
        // PATH is always given; the directory that does not exist makes the search along it come
        // up empty.
        env.push_back("PATH=" + (c.path_dir.empty() ? std::string("/nonexistent")
                                                    : dir_.path() + "/" + c.path_dir));
        Boot({}, env);
        EXPECT_EQ(FindComspec(), !c.found.empty()) << c.comspec;
        EXPECT_EQ(InterpreterPath().str(), c.found.empty() ? "" : Dos(c.found)) << c.comspec;
        EXPECT_EQ(InterpreterArgs().str(), c.args) << c.comspec;
        if (c.found.empty()) {
            // An empty program name asks for the interpreter itself, so without one there is
            // nothing to start.
            EXPECT_EQ(SwapExec("", "/C x.bat", 519, 0xFFFF, true), swapresult::kNoInterpreter);
        }
    }
}

TEST(RedirectTest, TakenOutOfTheTail) {
    struct Case {
        std::string tail;
        int16_t result;
        std::string rest;
        std::string in, out, err;
        bool append_out;
    };
    // The tail is cut at the first redirection sign, and the blank before it stays. A file name
    // ends at a blank or at the next sign, so ">o.txt<i.txt" holds two names. A sign without a
    // usable name, or the same direction given twice, is an error.
    const Case cases[] = {
        {"x <in.txt >>out.txt", 0, "x ", "in.txt", "out.txt", "", true},
        {"x<in", 0, "x", "in", "", "", false},
        {"run > out.txt", 0, "run ", "", "out.txt", "", false},
        {"a >&err.log b", 0, "a ", "", "", "err.log", false},  // text after them goes too
        {"a >o.txt<i.txt", 0, "a ", "i.txt", "o.txt", "", false},
        {"plain tail", 0, "plain tail", "", "", "", false},
        {"x >", 0x0600, "", "", "", "", false},
        {"x > ", 0x0600, "", "", "", "", false},
        {"x >a >b", 0x0600, "", "", "", "", false},
        {"x <;", 0x0600, "", "", "", "", false},
    };
    for (const Case& c : cases) {
        std::string tail = c.tail;
        Redirections r;
        EXPECT_EQ(TakeRedirections(tail, r), c.result) << c.tail;
        // After an error the tail and the names are not checked, and the row leaves those fields
        // empty.
        if (c.result) continue;
        EXPECT_EQ(tail, c.rest) << c.tail;
        EXPECT_EQ(r.name[0].str(), c.in) << c.tail;
        EXPECT_EQ(r.name[1].str(), c.out) << c.tail;
        EXPECT_EQ(r.name[2].str(), c.err) << c.tail;
        EXPECT_EQ(r.append[1], c.append_out) << c.tail;
    }
}

// The character at the position is raised by one. If it is Z already, the position first moves
// left, past a dot if there is one. Only one such move is made, so the second Z in "A.ZZ" becomes
// "[", the next character in ASCII.
TEST(SwapNameTest, BeforeDos3TheNameCountsUp) {
    const std::pair<const char*, const char*> steps[] = {{"ZEPHOR.SWP", "ZEPHOR.SWQ"},
                                                         {"ZEPHOR.SWQ", "ZEPHOR.SWR"}};
    for (const auto& [from, to] : steps) {
        std::string n = from;
        size_t pos = n.size() - 1;
        // The position is passed by reference: the caller hands the same variable to the next
        // call, which goes on counting where this one stopped.
        NextSwapName(n, pos);
        EXPECT_EQ(n, to);
    }
    std::string n = "A.ZZ";
    size_t pos = n.size() - 1;
    NextSwapName(n, pos);  // the last is Z already: one to the left
    EXPECT_EQ(n, "A.[Z");
    n = "AB.Z";
    pos = n.size() - 1;
    NextSwapName(n, pos);  // the dot is skipped
    EXPECT_EQ(n, "AC.Z");
    NextSwapName(n, pos);  // the position is kept
    EXPECT_EQ(n, "AD.Z");
}

TEST_F(LaunchTest, EnvSetReplacesRemovesAndUpperCases) {
    Boot({}, {"PATH=/bin", "Mixed=1", "KEEP=yes"});
    // Reading does not create the copy; the first change does.
    EXPECT_FALSE(HaveEnvCopy());
    // Names are found whatever their case, but an entry that is only read keeps its own spelling,
    // as "Mixed" does in the block below.
    EXPECT_EQ(EnvGet("MIXED").str(), "1");
    EnvSet("path=/usr/bin");  // replaces in place, the name in upper case
    EnvSet("prompt=$p$g");
    EnvSet("KEEP=");  // removes
    // A string without an equals sign is ignored and leaves no trace in the block.
    EnvSet("NOEQUALS");
    EXPECT_TRUE(HaveEnvCopy());
    EXPECT_EQ(EnvGet("Path").str(), "/usr/bin");
    EXPECT_EQ(EnvGet("KEEP").str(), "");
    // The length is needed because the literal contains zero bytes: 14 + 8 + 12 for the three
    // entries with their terminators, and one more zero that ends the list, make 35.
    EXPECT_EQ(EnvCopyBlock(), std::string("PATH=/usr/bin\0Mixed=1\0PROMPT=$p$g\0\0", 35));
}

// A child run by the door with each swap method: the arena, the door's block and the other
// blocks it owns are what they were, byte for byte, although the child wrote all over the
// memory it was given; the store is gone afterwards.
class SwapTest : public LaunchTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SwapTest, RoundTripByteForByte) {
    Touch("CHILD.COM");
    // TMP decides where the swap file goes, so pointing it here lets SwapFilesIn see the file.
    Boot({}, {"TMP=" + dir_.path()});
    FakeEms ems;
    FakeXms xms;
    FakeExec exec;
    // Two blocks of very different size, 0x123 paragraphs (4656 bytes) and a single one, so the
    // launcher has to store and rebuild a list of blocks and not just its program block.
    AllocateBlock(0x123, 7);
    AllocateBlock(1, 99);
    // Taken once both blocks exist, which makes them part of what has to come back.
    std::vector<uint8_t> before = ArenaImage();
    pc::FarPtr int0 = pc::M().cpu().Vector(0);
    std::vector<uint8_t> psp(256);
    pc::M().mem().Read({Psp(), 0}, psp.data(), 256);

    std::vector<std::string> during;
    size_t ems_handles = 0, xms_blocks = 0;
    // The stores must be counted in here, as they are released before SwapExec returns.
    exec.child = [&](const launchtest::ChildView&) {
        during = SwapFilesIn(dir_.path());
        ems_handles = ems.handles.size();
        xms_blocks = xms.blocks.size();
        return uint16_t(3);
    };
    // A child that ends normally gives its exit code as the result.
    EXPECT_EQ(SwapExec("CHILD", "arg one", GetParam(), 0xFFFF, true), 3);
    EXPECT_EQ(exec.runs, 1);
    EXPECT_EQ(exec.seen.program, Dos("CHILD.COM"));
    EXPECT_EQ(exec.seen.tail, "arg one");
    EXPECT_EQ(exec.seen.env_seg, 0);  // no copy: the child inherits the door's block
    // Only the resident kernel is left of the door's program block while the child runs; the rest
    // is free for the child.
    EXPECT_EQ(exec.seen.door_paragraphs, swapkernel::kParagraphs);
    // The child inherits the five standard handles. The other 15 of the 20 entries hold 0xFF, the
    // mark of an unused handle, so none of the door's open files reaches it.
    EXPECT_EQ(std::vector<uint8_t>(exec.seen.handles.begin() + 5, exec.seen.handles.end()),
              std::vector<uint8_t>(15, 0xFF));
    // The requested store is used once and the other two not at all.
    EXPECT_EQ(ems_handles, GetParam() == swapflag::kEms ? 1u : 0u);
    EXPECT_EQ(xms_blocks, GetParam() == swapflag::kXms ? 1u : 0u);
    EXPECT_EQ(during.size(), GetParam() == swapflag::kFile ? 1u : 0u);

    // Compared inside EXPECT_TRUE, so a failure does not print the whole memory image.
    EXPECT_TRUE(ArenaImage() == before);
    std::vector<uint8_t> psp_after(256);
    pc::M().mem().Read({Psp(), 0}, psp_after.data(), 256);
    EXPECT_EQ(psp_after, psp);
    EXPECT_EQ(pc::M().cpu().Vector(0), int0);
    EXPECT_TRUE(ems.handles.empty());
    EXPECT_TRUE(xms.blocks.empty());
    EXPECT_TRUE(SwapFilesIn(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, SwapTest,
                         ::testing::Values(swapflag::kEms, swapflag::kXms, swapflag::kFile),
                         [](const auto& info) {
                             switch (info.param) {
                                 case swapflag::kEms:
                                     return std::string("Ems");
                                 case swapflag::kXms:
                                     return std::string("Xms");
                                 default:
                                     return std::string("File");
                             }
                         });

TEST_F(LaunchTest, EnvironmentCopyIsTheChildsAndComesBack) {
    Touch("CHILD.COM");
    Boot({}, {"TMP=" + dir_.path(), "PATH=/bin"});
    FakeExec exec;
    // The change creates the door's own copy of the environment; without one the child would just
    // inherit the original block.
    EnvSet("PROMPT=$p$g");
    uint16_t env_block = pc::M().dos().EnvironmentSegment();
    std::vector<uint8_t> before = ArenaImage();
    // Starts as 1 so that the zero expected below can only come from the child's reading.
    uint16_t env_during = 1;
    exec.child = [&](const launchtest::ChildView&) {
        // Offset 2Ch of the program segment prefix holds the segment of the environment block.
        env_during = pc::M().mem().Word({Psp(), 0x2C});
        return uint16_t(0);
    };
    EXPECT_EQ(SwapExec("CHILD", "", swapflag::kFile, 0xFFFF, true), 0);
    // The copy is placed directly behind the resident kernel, inside the small block that the door
    // keeps.
    EXPECT_EQ(exec.seen.env_seg, Psp() + swapkernel::kParagraphs);
    // The block ends in two zeros, one for the last entry and one for the list; the recorded
    // environment leaves out the second.
    EXPECT_EQ(exec.seen.env, EnvCopyBlock().substr(0, EnvCopyBlock().size() - 1));
    EXPECT_EQ(env_during, 0);  // the door's own block was swapped out and freed
    // The copy's size is rounded up to whole paragraphs: 35 bytes would take (35 + 15) / 16 = 3.
    EXPECT_EQ(exec.seen.door_paragraphs,
              swapkernel::kParagraphs + (EnvCopyBlock().size() + 15) / 16);
    EXPECT_EQ(pc::M().dos().EnvironmentSegment(), env_block);
    EXPECT_TRUE(ArenaImage() == before);
}

TEST_F(LaunchTest, RedirectedChildAndHandlesAfterwards) {
    Touch("CHILD.COM");
    testpc::WriteFile(Path("in.txt"), "input", 5);
    testpc::WriteFile(Path("out.txt"), "old;", 4);
    Boot({}, {"TMP=" + dir_.path()});
    FakeExec exec;
    std::vector<uint8_t> table(20);
    // The 20 bytes at offset 18h are the process's handle table. Comparing it shows that input and
    // output point where they did before.
    pc::M().mem().Read({Psp(), 0x18}, table.data(), 20);
    // The table alone could match while the file behind the handle had changed, so the host
    // descriptor is kept as well.
    int fd1 = pc::M().dos().HostFd(1);
    exec.child = [&](const launchtest::ChildView&) {
        char buf[8] = {};
        EXPECT_EQ(read(pc::M().dos().HostFd(0), buf, 5), 5);
        EXPECT_STREQ(buf, "input");
        // Writes to standard output as a child would; the old content must survive, since ">>"
        // appends.
        EXPECT_EQ(write(pc::M().dos().HostFd(1), "new", 3), 3);
        return uint16_t(0);
    };
    EXPECT_EQ(SwapExec("CHILD", "x <in.txt >>out.txt", swapflag::kFile, 0xFFFF, true), 0);
    // The child never sees the redirections, only the text in front of them.
    EXPECT_EQ(exec.seen.tail, "x ");
    EXPECT_EQ(testpc::ReadFile(Path("out.txt")), "old;new");
    std::vector<uint8_t> after(20);
    pc::M().mem().Read({Psp(), 0x18}, after.data(), 20);
    EXPECT_EQ(after, table);
    EXPECT_EQ(pc::M().dos().HostFd(1), fd1);
}

// Failures reported by a result leave the door's memory, handles and vectors as they were.
TEST_F(LaunchTest, ResultsTable) {
    // GO.BAT can run only through an interpreter. COMSPEC is not set here, so COMMAND.COM has to
    // be found in the current directory.
    Touch("CHILD.COM");
    Touch("GO.BAT");
    Touch("COMMAND.COM");
    Boot({}, {"TMP=" + dir_.path()});
    FakeXms xms;
    FakeExec exec;
    struct Case {
        const char* program;
        std::string tail;
        uint16_t flags;
        uint16_t child;       // 4Dh's answer
        uint16_t exec_error;  // EXEC's own failure
        int fail_moves_after;
        int16_t result;
        bool runs;
    };
    // The high byte names the stage that failed and the low byte gives details: 0x0308 is EXEC's
    // own error 8, and 0x0203 comes from the -3 that FindProgram returns for a wildcard. The tail
    // limit is 126 characters because DOS keeps the tail in 128 bytes together with a length byte
    // and a carriage return.
    const Case cases[] = {
        {"CHILD", "", 4, 3, 0, -1, 3, true},
        {"CHILD", "", 4, 0x0105, 0, -1, 0x0105, true},  // ended by Ctrl-C, exit code 5
        {"CHILD", "", 4, 0, 8, -1, 0x0308, true},       // EXEC: not enough memory
        {"NONE", "", 4, 0, 0, -1, 0x0200, false},
        {"C*", "", 4, 0, 0, -1, 0x0203, false},
        {"Q:CHILD", "", 4, 0, 0, -1, 0x0204, false},
        {"CHILD", "x >", 4, 0, 0, -1, 0x0600, false},
        {"CHILD", "<missing.txt", 4, 0, 0, -1, 0x0602, false},
        {"CHILD", std::string(127, 'a'), 4, 0, 0, -1, 0x0700, false},
        {"CHILD", std::string(126, 'a'), 4, 0, 0, -1, 0, true},
        {"CHILD", "", 0, 0, 0, -1, 0x0101, false},
        {"CHILD", "", 2, 0, 0, 0, 0x0502, false},  // the first move fails
        {"GO", "", 4, 0, 0, -1, 0, true},
    };
    for (const Case& c : cases) {
        // The fakes live through the whole table, so the count and the failures to be simulated
        // are set anew for each row.
        exec.runs = 0;
        exec.exec_error = c.exec_error;
        xms.fail_moves_after = c.fail_moves_after;
        exec.child = [&](const launchtest::ChildView&) { return c.child; };
        std::vector<uint8_t> before = ArenaImage();
        std::vector<uint8_t> psp(256), psp_after(256);
        pc::M().mem().Read({Psp(), 0}, psp.data(), 256);
        std::vector<pc::FarPtr> vectors;
        // All 256 vectors are compared, so a handler left behind on any interrupt is noticed.
        for (int v = 0; v < 256; ++v) vectors.push_back(pc::M().cpu().Vector(uint8_t(v)));

        EXPECT_EQ(SwapExec(c.program, c.tail, c.flags, 0xFFFF, true), c.result) << c.program;
        // Counts attempts: a child that EXEC itself refuses still counts as a run, unlike a
        // failure found before EXEC is reached.
        EXPECT_EQ(exec.runs > 0, c.runs) << c.program << " " << c.tail;
        EXPECT_TRUE(ArenaImage() == before) << c.program << " " << c.tail;
        pc::M().mem().Read({Psp(), 0}, psp_after.data(), 256);
        EXPECT_EQ(psp_after, psp) << c.program << " " << c.tail;
        for (int v = 0; v < 256; ++v) EXPECT_EQ(pc::M().cpu().Vector(uint8_t(v)), vectors[v]) << v;
        EXPECT_TRUE(xms.blocks.empty());
        EXPECT_TRUE(SwapFilesIn(dir_.path()).empty()) << c.program << " " << c.tail;
    }
    // The batch file ran through the interpreter, by its full path.
    EXPECT_EQ(exec.seen.program, Dos("COMMAND.COM"));
    // This still looks at the last run, so GO has to remain the final row that starts anything.
    // The trailing blank separates the batch file from its tail, which is empty here.
    EXPECT_EQ(exec.seen.tail, "/c " + Dos("GO.BAT") + " ");
}

TEST_F(LaunchTest, SwapDirectoryFallbacks) {
    Touch("CHILD.COM");
    Touch("afile");
    fs::create_directories(Path("temp"));
    struct Case {
        std::vector<std::string> env;
        std::string where;  // below the test's directory
    };
    fs::create_directories(Path("readonly"));
    // Without write permission an ordinary user cannot create the swap file here, although the
    // directory exists.
    fs::permissions(Path("readonly"), fs::perms::owner_read | fs::perms::owner_exec);
    // TMP is tried first, then TEMP, then the current directory. A missing directory, one that
    // cannot be written and a plain file in its place all move the search on.
    const Case cases[] = {
        {{"TMP=" + dir_.path() + "/missing", "TEMP=" + dir_.path() + "/temp"}, "temp"},
        {{"TMP=" + dir_.path() + "/readonly", "TEMP=" + dir_.path() + "/temp"}, "temp"},
        {{"TMP=" + dir_.path() + "/afile", "TEMP=" + dir_.path() + "/temp"}, "temp"},
        {{"TMP=" + dir_.path() + "/missing"}, "."},
        {{}, "."},
    };
    for (const Case& c : cases) {
        Boot({}, c.env);
        FakeExec exec;
        std::vector<std::string> during;
        exec.child = [&](const launchtest::ChildView&) {
            // Looks while the child runs, when the swap file has to exist.
            during = SwapFilesIn(Path(c.where));
            return uint16_t(0);
        };
        // The hidden flag changes neither the choice of directory nor the deletion afterwards.
        EXPECT_EQ(SwapExec("CHILD", "", swapflag::kFile | swapflag::kHidden, 0xFFFF, true), 0);
        EXPECT_EQ(during.size(), 1u) << c.where;
        EXPECT_TRUE(SwapFilesIn(Path(c.where)).empty());
    }
}

}  // namespace

namespace {

TEST_F(LaunchTest, RunChildThroughTheInterpreter) {
    Touch("DOS/COMMAND.COM");
    std::string comspec = "C:" + dir_.path() + "/DOS/COMMAND.COM";
    for (char& c : comspec)
        if (c == '/') c = '\\';
    // The arguments in COMSPEC belong to the interpreter and have to come before the "/C" that
    // introduces the command.
    Boot({}, {"COMSPEC=" + comspec + " /E:1024", "TMP=" + dir_.path()});
    FakeExec exec;
    exec.child = [](const launchtest::ChildView&) { return uint16_t(3); };
    EXPECT_EQ(RunChild("fast.bat"), 3);
    EXPECT_EQ(exec.seen.program, comspec);
    EXPECT_EQ(exec.seen.tail, "/E:1024 /C fast.bat");
    // An empty command is the interactive interpreter; its result is dropped.
    EXPECT_EQ(RunChild(""), 0);
    // The trailing blank is the one added when COMSPEC was split. There is no "/C", as that would
    // make the interpreter end after one command.
    EXPECT_EQ(exec.seen.tail, "/E:1024 ");
    EXPECT_EQ(exec.runs, 2);
}

}  // namespace

namespace {

// A child that keeps memory where the door must grow back: the door cannot come back and
// ends with level 255, its swap file deleted.
TEST_F(LaunchTest, DoorThatCannotComeBackEndsWith255) {
    Touch("CHILD.COM");
    Boot({}, {"TMP=" + dir_.path()});
    FakeExec exec;
    exec.child = [](const launchtest::ChildView&) {
        pc::Registers r;
        // DOS function 48h again: 0x10 paragraphs are 256 bytes, and the child ends without giving
        // them back.
        r.ax = 0x4800;
        r.bx = 0x10;  // right after the resident kernel, where the door's data was
        pc::Intr(0x21, r);
        return uint16_t(0);
    };
    // HaltCode catches the end of the door and returns its level, because SwapExec cannot return
    // to code that is no longer in memory.
    EXPECT_EQ(testpc::HaltCode([] { SwapExec("CHILD", "", swapflag::kFile, 0xFFFF, true); }), 255);
    EXPECT_TRUE(SwapFilesIn(dir_.path()).empty());
}

}  // namespace
