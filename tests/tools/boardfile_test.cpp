// The boardfile tool, run as the sysop runs it, on files in a scratch directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the boardfile binary as a child process through the shell and judges it from outside, by
// exit code, printed text and the bytes of the files it leaves. Every fixture test works in its
// own directory under /tmp, removed afterwards. A test usually creates a file with the tool or
// writes one itself, runs a command on it, then checks the output or compares raw offsets. Those
// offsets and record sizes are written out as literals, so a change of record layout has to be
// made here too.
struct Result {
    int code;
    std::string out, err;
};

// Wraps an argument in single quotes, where the shell leaves backslashes, spaces and double quotes
// alone. A single quote inside has to close the quoting, add an escaped quote and reopen it:
// O'Brien becomes 'O'\''Brien'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened gives an empty vector, not an error, so tests assert the size
// before they index.
std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run and a
// failing offset can be reproduced.
std::vector<uint8_t> Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

class BoardFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/boardfile-test-XXXXXX";
        // mkdtemp writes the final name into tmpl itself, which is why dir_ is taken from tmpl
        // only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // std::system returns only when the command has ended, so both capture files are complete when
    // read. They lie in the test's directory and each run truncates them.
    Result Run(const std::vector<std::string>& args) const {
        std::string cmd = Quote(BOARDFILE_BIN);
        for (const auto& a : args) cmd += " " + Quote(a);
        fs::path out = dir_ / ".out", err = dir_ / ".err";
        cmd += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
        int status = std::system(cmd.c_str());
        auto text = [](const fs::path& p) {
            auto b = ReadFile(p);
            return std::string(b.begin(), b.end());
        };
        // std::system yields a wait status, not the exit code itself. Anything but a normal exit
        // becomes -1, which no test expects.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text(out), text(err)};
    }

    fs::path dir_;
};

TEST_F(BoardFile, CreateShowAndSetAConfiguration) {
    const std::string cfg = Path("HARBORS.CF1");
    // The doubled backslash hands the tool a literal \e to translate. The lower-case portirq and
    // the hexadecimal port check that names ignore case and numbers may be given in base 16.
    Result r = Run({"create", "config", cfg, "BoardName=Harbour Light", "ColourString1=\\e[0;37m",
                    "PortBase=0x2F8", "portirq=3"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> bytes = ReadFile(cfg);
    ASSERT_EQ(bytes.size(), 15211u);
    // Strings are stored as a length byte followed by the text: 13 here, then the characters from
    // 0x1F6.
    EXPECT_EQ(bytes[0x1F5], 13);
    EXPECT_EQ(std::string(bytes.begin() + 0x1F6, bytes.begin() + 0x1F6 + 13), "Harbour Light");
    // The escape shrinks to one byte, so \e[0;37m has length 7: 0x1B and six characters.
    EXPECT_EQ(bytes[0x780], 7);
    EXPECT_EQ(bytes[0x781], 0x1B);
    // Words are stored low byte first: 0x2F8 is F8 02.
    EXPECT_EQ(bytes[0x13BE], 0xF8);
    EXPECT_EQ(bytes[0x13BF], 0x02);

    r = Run({"show", cfg, "BoardName", "colourstring1", "PortBase", "PortIrq", "SysopName"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Fields come in the order asked for, spelled the tool's way whatever case was typed, and
    // numbers in decimal: 0x2F8 is 760.
    EXPECT_EQ(r.out,
              "BoardName=\"Harbour Light\"\n"
              "ColourString1=\"\\e[0;37m\"\n"
              "PortBase=760\n"
              "PortIrq=3\n"
              "SysopName=\"\"\n");

    r = Run({"set", cfg, "SysopName=Ann O'Brien", "ComputerTypeName33=Amiga"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"show", cfg});
    ASSERT_EQ(r.code, 0) << r.err;
    // The leading newline ties the match to the start of a line, so a longer name with the same
    // ending cannot satisfy it.
    EXPECT_NE(r.out.find("\nSysopName=\"Ann O'Brien\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nComputerTypeName33=\"Amiga\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nBoardLocation=\"\"\n"), std::string::npos);
    EXPECT_EQ(r.out.rfind("BoardName=", 0), 0u) << "fields come in the record's order";
}

TEST_F(BoardFile, ShowEscapesWhatATerminalWouldObey) {
    const std::string drop = Path("HRBDOOR.DA0");
    // After the C++ escapes the tool sees A"\x01\e[2J\\\xE9, which stands for nine bytes. Show
    // must print the same text, except that the double quote gains a backslash.
    ASSERT_EQ(Run({"create", "drop", drop, "UserName=A\"\\x01\\e[2J\\\\\\xE9"}).code, 0);
    Result r = Run({"show", drop, "UserName"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "UserName=\"A\\\"\\x01\\e[2J\\\\\\xE9\"\n");
}

TEST_F(BoardFile, KindComesFromTheNameOrFromKind) {
    struct Case {
        const char* name;
        const char* field;  // one that only that kind has
    };
    const Case cases[] = {
        {"hrbdoor.da12", "TimeLeft"},
        {"Harbors.Cf3", "PortBase"},
        {"confer.cfg", "HasMessageBase"},
        {"BBS.DAT", "CallsToday"},
    };
    const char* kinds[] = {"drop", "config", "confer", "stats"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Only create is told the kind. Show has to work it out from the name, and the field asked
        // for proves which kind it chose.
        ASSERT_EQ(Run({"create", kinds[i], Path(cases[i].name)}).code, 0);
        Result r = Run({"show", Path(cases[i].name), cases[i].field});
        EXPECT_EQ(r.code, 0) << cases[i].name << r.err;
    }

    ASSERT_EQ(Run({"create", "stats", Path("stats.bin"), "TotalCalls=-3"}).code, 0);
    Result r = Run({"show", Path("stats.bin")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--kind"), std::string::npos);
    r = Run({"show", "--kind", "stats", Path("stats.bin")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "TotalCalls=-3\nCallsToday=0\n");
}

TEST_F(BoardFile, ConferenceRecordsAreCountedFromZero) {
    const std::string confer = Path("CONFER.CFG");
    // Record 2 is the last of three and starts at 2 * 718 = 1436; its flag is at 1436 + 0x2B3 =
    // 2127.
    Result r = Run({"create", "confer", confer, "--records", "3", "--record", "2", "Name=Games",
                    "HasMessageBase=yes"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> bytes = ReadFile(confer);
    ASSERT_EQ(bytes.size(), 3u * 718);
    EXPECT_EQ(bytes[2 * 718], 5);
    EXPECT_EQ(bytes[2 * 718 + 0x2B3], 1);

    // Four backslashes in the source reach the tool as two and mean one; show doubles it again.
    ASSERT_EQ(Run({"set", confer, "--record=1", "Directory=C:\\\\MSG\\\\"}).code, 0);
    r = Run({"show", confer, "--record", "1"});
    EXPECT_EQ(r.out, "Name=\"\"\nDirectory=\"C:\\\\MSG\\\\\"\nHasMessageBase=false\n");
    r = Run({"show", confer, "--record", "2", "Name"});
    EXPECT_EQ(r.out, "Name=\"Games\"\n");
    // Without --record, show takes record 0, which is still blank.
    r = Run({"show", confer, "Name"});
    EXPECT_EQ(r.out, "Name=\"\"\n");
}

// The board keeps its own data in every byte the door does not name, and a file may carry
// more than one record: set must leave all of it alone.
TEST_F(BoardFile, SetKeepsEveryByteItDoesNotChange) {
    const std::string drop = Path("HRBDOOR.DA1");
    // Random contents make a stray write visible where zeros could hide it; the 37 extra bytes
    // check that the tail survives too.
    const std::vector<uint8_t> before = Noise(1704 + 37, 1);
    WriteFile(drop, before);
    Result r = Run({"set", drop, "UserName=BOB", "TimeLeft=-5", "KillFlag=no"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> after = ReadFile(drop);
    ASSERT_EQ(after.size(), before.size());
    std::vector<uint8_t> want = before;
    // Only the length and three letters change; the old bytes after BOB in the name field must
    // stay.
    want[0] = 3;
    want[1] = 'B', want[2] = 'O', want[3] = 'B';
    // -5 as a 16-bit word is 0xFFFB, low byte first.
    want[0x525] = 0xFB, want[0x526] = 0xFF;
    want[0x4A0] = 0;
    EXPECT_TRUE(after == want);
    // The comparison above decides the result; this loop names the offsets that differ.
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != want[i]) ADD_FAILURE() << "byte " << i;
    }

    const std::string confer = Path("CONFER.CFG");
    const std::vector<uint8_t> three = Noise(3 * 718, 2);
    WriteFile(confer, three);
    ASSERT_EQ(Run({"set", confer, "--record", "1", "HasMessageBase=1"}).code, 0);
    want = three;
    want[718 + 0x2B3] = 1;
    EXPECT_TRUE(ReadFile(confer) == want);
}

TEST_F(BoardFile, FailuresSayWhyAndLeaveTheFileAsItWas) {
    const std::string drop = Path("HRBDOOR.DA1");
    const std::vector<uint8_t> noise = Noise(1704, 3);
    WriteFile(drop, noise);
    const std::string shorter = Path("HARBORS.CF1");
    // One byte short of the 15211 a config record takes.
    WriteFile(shorter, Noise(15210, 4));
    const std::string exists = Path("BBS.DAT");
    WriteFile(exists, Noise(139, 5));

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // Code 1 is for a request that the file or a value rules out, 2 for a malformed command line.
    // In the second case UserName=OK is valid, but the bad ComPort after it must keep both from
    // being written. The long name has 31 characters, one over the limit.
    const std::vector<Case> cases = {
        {{"set", drop, "NoSuchField=1"}, 1, "no field NoSuchField"},
        {{"set", drop, "UserName=OK", "ComPort=300"}, 1, "ComPort must lie in 0..255"},
        {{"set", drop, "UserName=0123456789012345678901234567890"}, 1, "at most 30"},
        {{"set", drop, "VipFlag=perhaps"}, 1, "boolean"},
        {{"set", drop, "--record", "1", "ComPort=1"}, 1, "no record 1"},
        {{"set", shorter, "PortIrq=1"}, 1, "shorter than one config record"},
        {{"show", shorter}, 1, "shorter than one config record"},
        {{"show", drop, "Nothing"}, 1, "no field Nothing"},
        {{"show", Path("HRBDOOR.DA9")}, 1, "cannot open"},
        {{"create", "stats", exists}, 1, "exists"},
        {{"create", "stats", Path("new.dat"), "CallsToday=65536"}, 1, "0..65535"},
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"set", drop}, 2, "FIELD=VALUE"},
        {{"set", drop, "UserName"}, 2, "is not FIELD=VALUE"},
        {{"create", "modem", Path("x")}, 2, "unknown kind"},
        {{"show", drop, "--verbose"}, 2, "unknown option"},
        {{"show", drop, "--record", "x"}, 2, "--record"},
        {{"create", "confer", Path("c"), "--records", "2", "--record", "2"}, 2, "--record 2"},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        for (size_t i = 1; i < c.args.size(); ++i) what += " " + c.args[i];
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("usage:"), std::string::npos) << what;
        }
    }
    // Checked once after all the cases, so a write by any of them to this file shows here. A
    // refused create must not leave a new file behind either.
    EXPECT_TRUE(ReadFile(drop) == noise);
    EXPECT_EQ(ReadFile(shorter).size(), 15210u);
    EXPECT_FALSE(fs::exists(Path("new.dat")));
    EXPECT_FALSE(fs::exists(Path("c")));

    ASSERT_EQ(Run({"create", "--force", "stats", exists, "TotalCalls=9"}).code, 0);
    EXPECT_EQ(Run({"show", exists, "TotalCalls"}).out, "TotalCalls=9\n");
}

TEST_F(BoardFile, HelpAndVersion) {
    Result r = Run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("boardfile set FILE FIELD=VALUE"), std::string::npos);
    r = Run({"--version"});
    EXPECT_EQ(r.code, 0);
    // rfind from position 0 is a starts-with test, and it leaves the digits after "3." open.
    EXPECT_EQ(r.out.rfind("boardfile 3.", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", door kit ZEPHOR 2.67)\n"), std::string::npos) << r.out;
}

}  // namespace
