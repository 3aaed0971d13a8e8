#include "door/drop_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "door/command_line.h"
#include "door/door.h"
#include "io/key_input.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"

namespace {

class DropFileTest : public testpc::DoorFixture {
  protected:
    // A directory of that name in the test's own, made.
    std::string MadeDirectory(const std::string& name) {
        std::filesystem::create_directories(Path(name));
        return Path(name);
    }
};

// How many times the host opened the file while f ran, as the kernel saw it (with its closes
// between, so that the kernel does not fold one open into the next).
int HostOpens(const std::string& path, const std::function<void()>& f) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE), 0);
    f();
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;
             p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
    close(fd);
    return opens;
}

// A directory of this length below the test's own, made.
std::string LongDirectory(const std::string& base, size_t length) {
    std::string dir = base;
    while (dir.size() < length)
        dir += "/" + std::string(std::min<size_t>(100, length - dir.size() - 1), 'd');
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(DropFileTest, BoardDirectoryWithOrWithoutBackslash) {
    // The longest that HARBORNET may be, with its own backslash or without, takes a drive.
    const std::string longest = LongDirectory(dir_.path(), 255);
    const std::string longest_with_backslash = LongDirectory(dir_.path(), 254) + "\\";
    for (std::string dir :
         {dir_.path(), dir_.path() + "\\", dir_.path() + "/", longest, longest_with_backslash}) {
        Boot({}, {"HARBORNET=" + dir});
        testing::internal::CaptureStderr();
        FindBoardDir();
        EXPECT_EQ(BoardDir.back(), '\\');
        SessionInfo s = testpc::SampleSession();
        testpc::WriteBoardFiles(dir.substr(0, dir.find_last_not_of("\\/") + 1), s,
                                testpc::SampleConfig());
        ReadDropFile();
        ReadBoardConfig();
        EXPECT_TRUE(DropFileFound) << dir;
        EXPECT_TRUE(ConfigFound) << dir;
        EXPECT_EQ(Session.UserName(), "JOHN DOE");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << dir;
    }
    Boot({}, {});
    FindBoardDir();
    EXPECT_TRUE(BoardDir.empty());
}

// The node number becomes the last character of both extensions, so -N3 asks for .DA3 and .CF3.
// The second start has no switch and wants the .DA0 pair; it must not fall back on node 3's files.
TEST_F(DropFileTest, NodeNumberNamesTheFiles) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig(), 3);
    Boot({"-N3"});
    ParseCommandLine();
    EXPECT_EQ(DropFileName(), "HRBDOOR.DA3");
    EXPECT_EQ(ConfigFileName(), "HARBORS.CF3");
    EXPECT_TRUE(DropFileFound);
    Boot({});
    ParseCommandLine();
    EXPECT_FALSE(DropFileFound);
}

TEST_F(DropFileTest, ReadingSetsTheFlagsAndStartTime) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(true);
    s.SetAnsiFlag(false);
    s.SetTimeLeft(30);
    WriteBoard(s, testpc::SampleConfig());
    Boot({});
    ParseCommandLine();
    EXPECT_TRUE(LocalMode);
    EXPECT_FALSE(AnsiMode);
    EXPECT_EQ(MinuteAllowance, 30);
    EXPECT_EQ(StartTime.hour, 12);
    EXPECT_EQ(StartTime.minute, 0);
}

TEST_F(DropFileTest, ShortFilesCountAsMissing) {
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    // One byte short is enough: 1703 of the record's 1704 bytes must leave Session empty, not
    // partly filled. A file longer than one record is accepted, as the write-back test with a tail
    // shows.
    testpc::WriteFile(Path("HRBDOOR.DA0"), s.bytes().data(), SessionInfo::kSize - 1);
    testpc::WriteFile(Path("HARBORS.CF0"), c.bytes().data(), BoardConfig::kSize - 1);
    Boot({});
    ParseCommandLine();
    EXPECT_FALSE(DropFileFound);
    EXPECT_FALSE(ConfigFound);
    EXPECT_TRUE(Session.UserName().empty());
}

TEST_F(DropFileTest, FileLockedByAnotherProcessCountsAsMissing) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        // Another node holds the drop file open, denying everyone else.
        pc::Machine other(testpc::HeadlessConfig());
        uint16_t h = 0;
        char c = other.dos().Open("HRBDOOR.DA0", 0x12, h) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
        [[maybe_unused]] ssize_t r = read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Boot({});
    int one = HostOpens(Path("HRBDOOR.DA0"), [] {
        uint16_t denied = 0;
        EXPECT_NE(pc::M().dos().Open("HRBDOOR.DA0", 0x40, denied), 0);
    });
    // The attempts wait a second on the PC's clock in all, then give the file up.
    const int64_t before = pc::M().clock().MonotonicNs();
    int opens = HostOpens(Path("HRBDOOR.DA0"), [] { ParseCommandLine(); });
    EXPECT_EQ(opens, 21 * one) << "21 attempts to open it";
    EXPECT_GE(pc::M().clock().MonotonicNs() - before, 1'000'000'000);
    EXPECT_LT(pc::M().clock().MonotonicNs() - before, 1'500'000'000);
    EXPECT_FALSE(DropFileFound);
    EXPECT_TRUE(ConfigFound);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST_F(DropFileTest, WriteBackKeepsEveryUnchangedByte) {
    // Unused bytes of a board's record carry whatever the board put there.
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    // 0x569 is the byte after PortType, the last session field the record tests list, and 0x2000
    // lies beyond the configuration fields they list. Products are cut to a byte: 0x569 * 7 = 9695
    // is stored as 223.
    for (size_t i = 0x569; i < SessionInfo::kSize; ++i) s.bytes()[i] = uint8_t(i * 7);
    for (size_t i = 0x2000; i < BoardConfig::kSize; ++i) c.bytes()[i] = uint8_t(i * 13);
    s.SetTimeLeft(45);
    WriteBoard(s, c);
    std::string tail = "board data after the first record";
    {
        // The drop file is made longer than one record, so a write-back that cut the file to the
        // record's size would lose the tail.
        std::string drop = testpc::ReadFile(Path("HRBDOOR.DA0")) + tail;
        testpc::WriteFile(Path("HRBDOOR.DA0"), drop.data(), drop.size());
    }
    Boot({});
    DoorStart();
    Session.SetSecurityLevel(99);
    // The clock moves after DoorStart has noted the start time, so the ten minutes count as used
    // and the 45 in the record becomes 35.
    static_cast<pc::ManualClock&>(pc::M().clock()).AdvanceSeconds(10 * 60);
    pc::rt::RunExitChain();

    SessionInfo expected = s;
    expected.SetSecurityLevel(99);
    expected.SetTimeLeft(35);
    std::string drop = testpc::ReadFile(Path("HRBDOOR.DA0"));
    ASSERT_EQ(drop.size(), SessionInfo::kSize + tail.size());
    EXPECT_EQ(0, std::memcmp(drop.data(), expected.bytes().data(), SessionInfo::kSize));
    EXPECT_EQ(drop.substr(SessionInfo::kSize), tail);
    std::string config = testpc::ReadFile(Path("HARBORS.CF0"));
    ASSERT_EQ(config.size(), BoardConfig::kSize);
    EXPECT_EQ(0, std::memcmp(config.data(), c.bytes().data(), BoardConfig::kSize));
}

// Random bytes everywhere the door has no field, and after every string's characters: a
// write-back that rebuilt the records from their fields would lose them.
TEST_F(DropFileTest, WriteBackKeepsRandomBytesInEveryGap) {
    std::mt19937 random(14);
    SessionInfo s;
    BoardConfig c;
    // The noise goes in first and the chosen fields over it. The other way round, the fill would
    // wipe out the values that steer the start.
    for (uint8_t& b : s.bytes()) b = uint8_t(random());
    for (uint8_t& b : c.bytes()) b = uint8_t(random());
    // The fields that steer the start: a local call with ANSI, and a configuration whose
    // strings fit their fields.
    s.SetLocalFlag(true);
    s.SetAnsiFlag(true);
    s.SetTimeLeft(45);
    s.SetPageLength(24);
    s.SetUserName("JOHN DOE");
    c.SetBoardName("Test Board");
    WriteBoard(s, c);
    Boot({});
    DoorStart();
    Session.SetSecurityLevel(99);
    Session.SetVipFlag(true);
    static_cast<pc::ManualClock&>(pc::M().clock()).AdvanceSeconds(5 * 60);
    pc::rt::RunExitChain();

    SessionInfo expected = s;
    expected.SetSecurityLevel(99);
    expected.SetVipFlag(true);
    expected.SetTimeLeft(40);
    std::string drop = testpc::ReadFile(Path("HRBDOOR.DA0"));
    ASSERT_EQ(drop.size(), SessionInfo::kSize);
    // Compared byte by byte instead of with one memcmp, so that a failure names the first offset
    // that differs.
    for (size_t i = 0; i < SessionInfo::kSize; ++i)
        ASSERT_EQ(uint8_t(drop[i]), expected.bytes()[i]) << "drop file byte " << i;
    std::string config = testpc::ReadFile(Path("HARBORS.CF0"));
    ASSERT_EQ(config.size(), BoardConfig::kSize);
    for (size_t i = 0; i < BoardConfig::kSize; ++i)
        ASSERT_EQ(uint8_t(config[i]), c.bytes()[i]) << "configuration byte " << i;
}

// A full disk under the drop file: the configuration is written back all the same, the
// program ends with the runtime's "Disk write error" (101), and the log names the file.
TEST_F(DropFileTest, FullDiskAtTheWriteBack) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    Boot({});
    DoorStart();
    Config.SetBoardName("Changed Board");
    // The swap has to come after DoorStart, which needs a real record to read. On Linux a write to
    // /dev/full fails with no space left, so the trouble arises at the write and not because the
    // file is missing.
    ASSERT_EQ(unlink(Path("HRBDOOR.DA0").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", Path("HRBDOOR.DA0").c_str()), 0);
    testing::internal::CaptureStderr();
    pc::rt::RunExitChain();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc::rt::ExitCode(), 101);
    EXPECT_TRUE(pc::rt::ErrorAddrSet());
    BoardConfig written;
    std::string config = testpc::ReadFile(Path("HARBORS.CF0"));
    ASSERT_EQ(config.size(), BoardConfig::kSize);
    std::memcpy(written.bytes().data(), config.data(), BoardConfig::kSize);
    EXPECT_EQ(written.BoardName(), "Changed Board");
    EXPECT_NE(log.find("HRBDOOR.DA0 not written back: disk write error"), std::string::npos) << log;
}

// Another program holds the drop file at the end: the board's file keeps its contents, the
// configuration is written, and the log says which file was left and why.
TEST_F(DropFileTest, LockedDropFileAtTheWriteBackIsLogged) {
    WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
    const std::string before = testpc::ReadFile(Path("HRBDOOR.DA0"));
    Boot({});
    DoorStart();
    Session.SetSecurityLevel(99);
    uint16_t h = 0;
    ASSERT_EQ(pc::M().dos().Open("HRBDOOR.DA0", 0x20, h), 0);  // a reader that denies writing
    // What one attempt to open it for writing costs the host, and what the 21 cost.
    int one = HostOpens(Path("HRBDOOR.DA0"), [] {
        uint16_t denied = 0;
        EXPECT_NE(pc::M().dos().Open("HRBDOOR.DA0", 0x12, denied), 0);
    });
    testing::internal::CaptureStderr();
    int opens = HostOpens(Path("HRBDOOR.DA0"), [] { pc::rt::RunExitChain(); });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opens, 21 * one) << "21 attempts to open it";
    EXPECT_EQ(pc::rt::ExitCode(), 0);
    EXPECT_EQ(testpc::ReadFile(Path("HRBDOOR.DA0")), before);
    EXPECT_NE(log.find("HRBDOOR.DA0 not written back after 21 attempts: access denied"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("HARBORS.CF0"), std::string::npos) << log;
}

// Every drop-file problem ends the same way for the board (level 100, Part of the door's main
// routine); the log says which file and why.
TEST_F(DropFileTest, WhyTheDropFileWasNotReadIsLogged) {
    const struct {
        const char* what;
        std::string harbornet;
        std::function<void(const std::string&)> spoil;  // the drop file's path
        std::string logged;
    } cases[] = {
        {"no such directory", dir_.path() + "/nowhere", nullptr,
         "path not found (the directory does not exist)"},
        {"no drop file", dir_.path(), [](const std::string& p) { unlink(p.c_str()); },
         "file not found"},
        {"truncated", dir_.path(),
         [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
         "shorter than one record of 1704 bytes"},
        {"read-only", dir_.path(), [](const std::string& p) { chmod(p.c_str(), 0444); },
         "read-only (the door opens it for reading and writing"},
        // Directories that are there, but that DOS cannot name; and one too long for DOS's
        // names that is not there (given no drive, rather than "no drive letter is free").
        {"a name with *", MadeDirectory("a*b"), nullptr,
         "path not found (the directory's name holds * or ?, which DOS takes for wildcards"},
        {"a name with ?", MadeDirectory("a?b"), nullptr,
         "path not found (the directory's name holds * or ?"},
        {"a name with \\", MadeDirectory("a\\b"), nullptr,
         "path not found (DOS takes \\ for a separator of directories, and " + dir_.path() +
             "/a/b does not exist; a directory whose name holds \\ cannot be named)"},
        {"255 characters, not there", LongDirectory(dir_.path(), 200) + "/" + std::string(54, 'x'),
         nullptr, "path not found (the directory does not exist)"},
    };
    for (const auto& c : cases) {
        WriteBoard(testpc::SampleSession(), testpc::SampleConfig());
        if (std::filesystem::is_directory(c.harbornet))
            testpc::WriteBoardFiles(c.harbornet, testpc::SampleSession(), testpc::SampleConfig());
        chmod(Path("HRBDOOR.DA0").c_str(), 0644);
        if (c.spoil) c.spoil(Path("HRBDOOR.DA0"));
        Boot({}, {"HARBORNET=" + c.harbornet});
        FindBoardDir();
        testing::internal::CaptureStderr();
        ReadDropFile();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(DropFileFound) << c.what;
        // Named as the host writes it.
        std::string file = c.harbornet + "/HRBDOOR.DA0";
        std::replace(file.begin(), file.end(), '\\', '/');
        EXPECT_NE(log.find("drop file " + file + " not read: " + c.logged), std::string::npos)
            << c.what << ": " << log;
    }
}

// A board directory too long for DOS on a PC whose every drive letter is taken: the log says
// so, and no file is looked for in the directory's first 79 characters.
TEST_F(DropFileTest, ALongBoardDirectoryWithNoDriveLetterFree) {
    const std::string board = LongDirectory(dir_.path(), 120);
    testpc::WriteBoardFiles(board, testpc::SampleSession(), testpc::SampleConfig());
    pc::MachineConfig c = testpc::HeadlessConfig();
    for (char d = 'D'; d <= 'Z'; ++d) c.drives[d] = "/usr";
    c.environment = {"HARBORNET=" + board};
    machine_.reset();  // one PC at a time
    machine_ = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    testing::internal::CaptureStderr();
    FindBoardDir();
    ReadDropFile();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(DropFileFound);
    EXPECT_NE(log.find("drop file " + board +
                       "/HRBDOOR.DA0 not read: its directory is longer "
                       "than 67 characters, and no drive letter is free for it"),
              std::string::npos)
        << log;
}

// With -T the ten minutes are not taken off: the record keeps its 45, and comparing all of it
// shows that no other field moved either.
TEST_F(DropFileTest, TimeSwitchLeavesTimeLeftAlone) {
    SessionInfo s = testpc::SampleSession();
    s.SetTimeLeft(45);
    WriteBoard(s, testpc::SampleConfig());
    Boot({"-T"});
    DoorStart();
    static_cast<pc::ManualClock&>(pc::M().clock()).AdvanceSeconds(10 * 60);
    pc::rt::RunExitChain();
    std::string drop = testpc::ReadFile(Path("HRBDOOR.DA0"));
    EXPECT_EQ(0, std::memcmp(drop.data(), s.bytes().data(), SessionInfo::kSize));
}

// The record says the call is remote, yet without a configuration LocalMode is forced on and
// carrier checking is off.
TEST_F(DropFileTest, NoConfigurationMeansLocalModeAndDefaultColours) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    testpc::WriteFile(Path("HRBDOOR.DA0"), s.bytes().data(), SessionInfo::kSize);
    Boot({});
    DoorStart();
    EXPECT_TRUE(DropFileFound);
    EXPECT_FALSE(ConfigFound);
    EXPECT_TRUE(LocalMode);
    EXPECT_FALSE(CarrierChecking);
    const char* expected[] = {"\x1b[0;37m", "\x1b[0;1;34m", "\x1b[0;1;37m", "\x1b[0;34m"};
    // The array counts from 0 and ColourString from 1, so expected[0] belongs to colour 1.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Config.ColourString(size_t(i + 1)), expected[i]);
    EXPECT_EQ(Config.ChatLocalColour(), "\x1b[0;1;33m");
    EXPECT_EQ(Config.ChatRemoteColour(), "\x1b[0;1;36m");
}

TEST_F(DropFileTest, Conferences) {
    ConferenceRecord first, second;
    first.SetName("Main");
    first.SetDirectory("C:\\BBS\\MAIN\\");
    first.SetHasMessageBase(true);
    second.SetName("Files");
    second.SetDirectory("C:\\BBS\\FILES\\");
    std::string file(reinterpret_cast<const char*>(first.bytes().data()), ConferenceRecord::kSize);
    file.append(reinterpret_cast<const char*>(second.bytes().data()), ConferenceRecord::kSize);
    testpc::WriteFile(Path("CONFER.CFG"), file.data(), file.size());
    Boot({});
    const struct {
        uint8_t number;
        const char* name;
        const char* message_base;
    } cases[] = {
        {0, "Main", "C:\\BBS\\MAIN\\MSGBASE\\"},
        {1, "Main", "C:\\BBS\\MAIN\\MSGBASE\\"},
        {2, "Files", "NODIR"},    // no message base
        {3, "Files", "NODIR"},    // past the end: the name stays
        {201, "Files", "NODIR"},  // changes nothing
    };
    // The order of the cases matters, because Conference keeps its contents between calls: the
    // name expected for 3 and 201 is the one that number 2 loaded. Numbers 0 and 1 both mean the
    // first record.
    for (const auto& c : cases) {
        LoadConference(c.number);
        EXPECT_EQ(Conference.Name(), c.name) << int(c.number);
        EXPECT_EQ(MessageBaseDir, c.message_base) << int(c.number);
    }
}

TEST_F(DropFileTest, BoardStats) {
    Boot({});
    BoardStats stats;
    EXPECT_FALSE(ReadBoardStats(stats));
    BoardStats on_disk;
    on_disk.SetTotalCalls(123456);
    on_disk.SetCallsToday(42);
    testpc::WriteFile(Path("BBS.DAT"), on_disk.bytes().data(), BoardStats::kSize);
    ASSERT_TRUE(ReadBoardStats(stats));
    EXPECT_EQ(stats.TotalCalls(), 123456);
    EXPECT_EQ(stats.CallsToday(), 42);
}

TEST_F(DropFileTest, ShareModes) {
    Boot({});
    // The two flags say what other programs may still do. The low digit 2 asks for reading and
    // writing, and the high digit is the DOS sharing mode: others may read but not write is deny
    // write, 0x20 + 2 = 0x22.
    const struct {
        bool read, write;
        uint8_t mode;
    } cases[] = {
        {true, true, 0x42}, {true, false, 0x22}, {false, true, 0x32}, {false, false, 0x12}};
    for (const auto& c : cases) {
        SetShareMode(c.read, c.write);
        EXPECT_EQ(pc::rt::FileMode(), c.mode);
    }
}

}  // namespace
