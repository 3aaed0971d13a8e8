// The other boards' drop files: the lines as boards write them, the faults, and the file
// written back with the door's changes.
#include "door/drop_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Joins lines with the given end; the last gets one only when last_end is set.
std::string Join(const std::vector<std::string>& lines, const std::string& end = "\r\n",
                 bool last_end = true) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        s += lines[i];
        if (i + 1 < lines.size() || last_end) s += end;
    }
    return s;
}

const std::vector<std::string> kDoor32 = {
    "2", "5", "38400", "Mystery Board 1.0", "17", "John Doe", "Johnny", "30", "45", "1", "3",
};

// The 52 lines, with the dates of two-digit years.
std::vector<std::string> DoorSys(const std::string& year_date = "12/31/99",
                                 const std::string& birth = "04/01/70") {
    std::vector<std::string> l = {
        "COM1:",
        "19200",
        "8",
        "2",
        "19200",
        "Y",
        "N",
        "Y",
        "Y",
        "JANE ROE",
        "Shelbyville",
        "555-0100",
        "555-0199",
        "SECRET",
        "55",
        "123",
        year_date,
        "2700",
        "45",
        "GR",
        "23",
        "Y",
        "1,2,3",
        "2",
        year_date,
        "42",
        "Z",
        "7",
        "9",
        "100",
        "2048",
        birth,
        "C:\\BBS\\USERS",
        "C:\\BBS\\GEN",
        "Big Sysop",
        "Janey",
        "00:00",
        "Y",
        "N",
        "Y",
        "7",
        "0",
        year_date,
        "21:14",
        "20:02",
        "10",
        "1",
        "300",
        "400",
        "Likes doors",
        "12",
        "6",
    };
    return l;
}

const std::vector<std::string> kDorInfo = {
    "Mystery Board",
    "Big",
    "Sysop",
    "COM2",
    "57600 BAUD,N,8,1",
    "0",
    "JIM",
    "BOB",
    "Ogdenville",
    "2",
    "40",
    "30",
    "-1",
};

TEST(DropFormats, TheFormatFromTheName) {
    const struct {
        const char* path;
        std::optional<DropFormat> want;
    } cases[] = {
        {"/srv/bbs/node1/DOOR32.SYS", DropFormat::kDoor32},
        {"door32.sys", DropFormat::kDoor32},
        {"/x/Door.Sys", DropFormat::kDoorSys},
        {"DORINFO1.DEF", DropFormat::kDorInfo},
        {"dorinfo.def", DropFormat::kDorInfo},
        {"/a/DORINFO12.DEF", DropFormat::kDorInfo},
        {"door32.sys.bak", std::nullopt},
        {"HRBDOOR.DA1", std::nullopt},
        {"dorinfo1.txt", std::nullopt},
        {"/door.sys/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DropFormatOfName(c.path), c.want) << c.path;
    EXPECT_EQ(DropFormatOfOption("DoorSys"), DropFormat::kDoorSys);
    EXPECT_EQ(DropFormatOfOption("door.sys"), std::nullopt);
}

// The same caller in the forms boards write: the line ends, a trailing blank line, blanks
// after a value, a missing last line end and the lines a format may leave out.
TEST(DropFormats, DoorThirtyTwoAsBoardsWriteIt) {
    std::vector<std::string> blanks = kDoor32;
    blanks[7] += "  ";
    blanks[5] += " \t";
    std::vector<std::string> no_node(kDoor32.begin(), kDoor32.end() - 1);
    const struct {
        const char* name;
        std::string text;
        int node;
    } cases[] = {
        {"CR LF", Join(kDoor32), 3},
        {"LF", Join(kDoor32, "\n"), 3},
        {"no last line end", Join(kDoor32, "\r\n", false), 3},
        {"a trailing blank line", Join(kDoor32) + "\r\n", 3},
        {"blanks after values", Join(blanks), 3},
        {"no node line", Join(no_node), -1},
        {"an end-of-file mark", Join(kDoor32) + "\x1A", 3},
    };
    for (const auto& c : cases) {
        ForeignDrop d;
        DropFault f;
        ASSERT_TRUE(ParseDropFile(DropFormat::kDoor32, c.text, d, f)) << c.name << ": " << f.what;
        EXPECT_EQ(d.comm, DropComm::kTelnet) << c.name;
        EXPECT_EQ(d.handle, 5) << c.name;
        EXPECT_EQ(d.baud, 38400) << c.name;
        EXPECT_EQ(d.board_name, "Mystery Board 1.0") << c.name;
        EXPECT_EQ(d.user_name, "John Doe") << c.name;
        EXPECT_EQ(d.security_level, 30) << c.name;
        EXPECT_EQ(d.minutes_left, 45) << c.name;
        EXPECT_TRUE(d.ansi) << c.name;
        EXPECT_EQ(d.node, c.node) << c.name;
    }
}

TEST(DropFormats, DoorThirtyTwoCommTypesAndEmulations) {
    const struct {
        const char *comm, *emulation;
        DropComm want_comm;
        bool want_ansi;
    } cases[] = {
        {"0", "0", DropComm::kLocal, false},
        {"1", "2", DropComm::kSerial, true},
        {"2", "4", DropComm::kTelnet, true},
        {"2", "1", DropComm::kTelnet, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> l = kDoor32;
        l[0] = c.comm;
        l[9] = c.emulation;
        ForeignDrop d;
        DropFault f;
        ASSERT_TRUE(ParseDropFile(DropFormat::kDoor32, Join(l), d, f)) << f.what;
        EXPECT_EQ(d.comm, c.want_comm) << c.comm;
        EXPECT_EQ(d.ansi, c.want_ansi) << c.emulation;
    }
    // An empty real name gives the handle.
    std::vector<std::string> l = kDoor32;
    l[5] = "";
    ForeignDrop d;
    DropFault f;
    ASSERT_TRUE(ParseDropFile(DropFormat::kDoor32, Join(l), d, f));
    EXPECT_EQ(d.user_name, "Johnny");
}

TEST(DropFormats, DoorSysAsBoardsWriteIt) {
    std::vector<std::string> full = DoorSys();
    std::vector<std::string> four = DoorSys("12/31/1999", "04/01/1970");
    std::vector<std::string> short_layout(full.begin(), full.begin() + 20);
    std::vector<std::string> no_last(full.begin(), full.end() - 1);
    const struct {
        const char* name;
        std::string text;
        uint16_t page_length;
        const char* birth;
        uint16_t messages;
    } cases[] = {
        {"2-digit years, CR LF", Join(full), 23, "04/01/70", 6},
        {"4-digit years, LF", Join(four, "\n"), 23, "04/01/70", 6},
        {"the first 20 lines", Join(short_layout), 24, "", 0},
        {"no last line", Join(no_last, "\n", false), 23, "04/01/70", 0},
        {"a trailing blank line", Join(full) + "\r\n", 23, "04/01/70", 6},
    };
    for (const auto& c : cases) {
        ForeignDrop d;
        DropFault f;
        ASSERT_TRUE(ParseDropFile(DropFormat::kDoorSys, c.text, d, f)) << c.name << ": " << f.what;
        EXPECT_EQ(d.comm, DropComm::kSerial) << c.name;
        EXPECT_EQ(d.com_port, 1) << c.name;
        EXPECT_EQ(d.baud, 19200) << c.name;
        EXPECT_EQ(d.node, 2) << c.name;
        EXPECT_EQ(d.user_name, "JANE ROE") << c.name;
        EXPECT_EQ(d.location, "Shelbyville") << c.name;
        EXPECT_EQ(d.phone, "555-0100") << c.name;
        EXPECT_EQ(d.security_level, 55) << c.name;
        EXPECT_EQ(d.calls, 123) << c.name;
        EXPECT_EQ(d.last_date, "12/31/99") << c.name;
        EXPECT_EQ(d.minutes_left, 45) << c.name;
        EXPECT_TRUE(d.ansi) << c.name;
        EXPECT_EQ(d.page_length, c.page_length) << c.name;
        EXPECT_EQ(d.birth_date, c.birth) << c.name;
        EXPECT_EQ(d.messages_posted, c.messages) << c.name;
    }
    ForeignDrop d;
    DropFault f;
    ASSERT_TRUE(ParseDropFile(DropFormat::kDoorSys, Join(full), d, f));
    EXPECT_EQ(d.uploads, 7);
    EXPECT_EQ(d.downloads, 9);
    EXPECT_EQ(d.upload_bytes, 300 * 1024);
    EXPECT_EQ(d.download_bytes, 400 * 1024);
    EXPECT_EQ(d.download_bytes_per_day, 2048 * 1024);
    EXPECT_EQ(d.sysop_name, "Big Sysop");
    EXPECT_EQ(d.last_time, "20:02");
    EXPECT_EQ(d.comment, "Likes doors");
    EXPECT_EQ(d.conference, 2);
    // COM0: is local; NG is plain text.
    full[0] = "COM0:";
    full[19] = "NG";
    ASSERT_TRUE(ParseDropFile(DropFormat::kDoorSys, Join(full), d, f));
    EXPECT_EQ(d.comm, DropComm::kLocal);
    EXPECT_FALSE(d.ansi);
}

TEST(DropFormats, DorInfoAsBoardsWriteIt) {
    std::vector<std::string> one = kDorInfo;
    one[9] = "1";
    std::vector<std::string> plain = kDorInfo;
    plain[9] = "0";
    plain[3] = "COM0";
    plain[4] = "0 BAUD,N,8,1";
    std::vector<std::string> no_fossil(kDorInfo.begin(), kDorInfo.end() - 1);
    const struct {
        const char* name;
        std::string text;
        bool ansi, local, fossil;
    } cases[] = {
        {"graphics 2", Join(kDorInfo), true, false, true},
        {"graphics 1, LF", Join(one, "\n"), true, false, true},
        {"plain and local", Join(plain), false, true, true},
        {"no FOSSIL line", Join(no_fossil, "\r\n", false), true, false, false},
        {"a trailing blank line", Join(kDorInfo) + "\r\n", true, false, true},
    };
    for (const auto& c : cases) {
        ForeignDrop d;
        DropFault f;
        ASSERT_TRUE(ParseDropFile(DropFormat::kDorInfo, c.text, d, f)) << c.name << ": " << f.what;
        EXPECT_EQ(d.board_name, "Mystery Board") << c.name;
        EXPECT_EQ(d.sysop_name, "Big Sysop") << c.name;
        EXPECT_EQ(d.user_name, "JIM BOB") << c.name;
        EXPECT_EQ(d.location, "Ogdenville") << c.name;
        EXPECT_EQ(d.security_level, 40) << c.name;
        EXPECT_EQ(d.minutes_left, 30) << c.name;
        EXPECT_EQ(d.ansi, c.ansi) << c.name;
        EXPECT_EQ(d.comm == DropComm::kLocal, c.local) << c.name;
        EXPECT_EQ(d.com_port, c.local ? 0 : 2) << c.name;
        EXPECT_EQ(d.baud, c.local ? 0 : 57600) << c.name;
        EXPECT_EQ(d.fossil, c.fossil) << c.name;
    }
}

// A short or garbled file names the line and what is wrong with it.
TEST(DropFormats, GarbledFilesNameTheLineAndTheFault) {
    auto with = [](std::vector<std::string> l, size_t line, const std::string& value) {
        l[line - 1] = value;
        return Join(l);
    };
    std::vector<std::string> door32_short(kDoor32.begin(), kDoor32.begin() + 9);
    const struct {
        DropFormat format;
        std::string text;
        size_t line;
        const char* what;
    } cases[] = {
        {DropFormat::kDoor32, "", 0, "0 lines; DOOR32.SYS has at least 10"},
        {DropFormat::kDoor32, Join(door32_short), 0, "9 lines; DOOR32.SYS has at least 10"},
        {DropFormat::kDoor32, with(kDoor32, 1, "3"), 1,
         "the comm type is \"3\", not within 0 to 2"},
        {DropFormat::kDoor32, with(kDoor32, 2, "five"), 2,
         "the comm handle is \"five\", not a number"},
        {DropFormat::kDoor32, with(kDoor32, 8, "30x"), 8,
         "the security level is \"30x\", not a number"},
        {DropFormat::kDoor32, with(kDoor32, 8, "70000"), 8,
         "the security level is \"70000\", not within 0 to 65535"},
        {DropFormat::kDoor32, with(kDoor32, 9, ""), 9, "the minutes left is \"\", not a number"},
        {DropFormat::kDoor32, with(kDoor32, 11, "n1"), 11, "the node is \"n1\", not a number"},
        {DropFormat::kDoorSys, Join({"COM1:", "2400"}), 0, "2 lines; DOOR.SYS has at least 20"},
        {DropFormat::kDoorSys, with(DoorSys(), 1, "LPT1"), 1,
         "the port is \"LPT1\", not COM0 to COM255"},
        {DropFormat::kDoorSys, with(DoorSys(), 19, "lots"), 19,
         "the minutes left is \"lots\", not a number"},
        {DropFormat::kDoorSys, with(DoorSys(), 21, "x"), 21,
         "the page length is \"x\", not a number"},
        {DropFormat::kDorInfo, with(kDorInfo, 5, "FAST"), 5,
         "the baud line is \"FAST\", which does not begin with a speed"},
        {DropFormat::kDorInfo, with(kDorInfo, 11, "-5"), 11,
         "the security level is \"-5\", not within 0 to 65535"},
        {DropFormat::kDorInfo, Join({"Board", "Big", "Sysop"}), 0,
         "3 lines; DORINFO has at least 12"},
    };
    for (const auto& c : cases) {
        ForeignDrop d;
        DropFault f;
        EXPECT_FALSE(ParseDropFile(c.format, c.text, d, f)) << c.what;
        EXPECT_EQ(f.line, c.line) << c.what;
        EXPECT_EQ(f.what, c.what);
    }
}

TEST(DropFormats, TheRecordsFilledWithTheirDefaults) {
    ForeignDrop d;
    DropFault f;
    ASSERT_TRUE(ParseDropFile(DropFormat::kDoor32, Join(kDoor32), d, f));
    SessionInfo s;
    s.SetVipFlag(true);  // a record left from before is not carried into the call
    FillSession(d, s);
    EXPECT_EQ(s.UserName(), "John Doe");
    EXPECT_EQ(s.SecurityLevel(), 30);
    EXPECT_EQ(s.TimeLeft(), 45);
    EXPECT_TRUE(s.AnsiFlag());
    EXPECT_FALSE(s.LocalFlag());
    EXPECT_EQ(s.ComPort(), 1);
    EXPECT_EQ(s.PortType(), 0);
    EXPECT_EQ(s.BaudRate(), 38400);
    EXPECT_EQ(s.NodeField(), 3);
    EXPECT_EQ(s.PageLength(), 24);
    EXPECT_FALSE(s.VipFlag());
    BoardConfig c;
    c.SetBoardName("From the configuration");
    c.SetSysopName("Configured Sysop");
    FillBoardFields(d, c);
    EXPECT_EQ(c.BoardName(), "Mystery Board 1.0");
    EXPECT_EQ(c.SysopName(), "Configured Sysop");  // DOOR32.SYS names no sysop

    // Minutes left beyond what the record holds are cut to its range.
    std::vector<std::string> l = kDoor32;
    l[8] = "99999";
    ASSERT_TRUE(ParseDropFile(DropFormat::kDoor32, Join(l), d, f));
    FillSession(d, s);
    EXPECT_EQ(s.TimeLeft(), 32767);
}

// The door's changes go in place of the board's values; every other byte stays, the line
// ends and the blanks around the values included.
TEST(DropFormats, WrittenBackInTheBoardsFormat) {
    std::vector<std::string> door32 = kDoor32;
    door32[7] = " 30 ";
    std::vector<std::string> door32_after = door32;
    door32_after[7] = " 40 ";
    door32_after[8] = "12";
    std::vector<std::string> doorsys_after = DoorSys();
    doorsys_after[14] = "65";
    doorsys_after[17] = "720";
    doorsys_after[18] = "12";
    std::vector<std::string> doorsys_untimed = DoorSys();
    doorsys_untimed[14] = "65";
    std::vector<std::string> dorinfo_after = kDorInfo;
    dorinfo_after[10] = "65";
    dorinfo_after[11] = "-3";
    const struct {
        DropFormat format;
        std::string before, after;
        uint16_t level;
        std::optional<int32_t> minutes;
    } cases[] = {
        {DropFormat::kDoor32, Join(door32), Join(door32_after), 40, 12},
        {DropFormat::kDoor32, Join(door32, "\n", false), Join(door32_after, "\n", false), 40, 12},
        {DropFormat::kDoorSys, Join(DoorSys(), "\n"), Join(doorsys_after, "\n"), 65, 12},
        {DropFormat::kDorInfo, Join(kDorInfo) + "\x1A", Join(dorinfo_after) + "\x1A", 65, -3},
        // No time limit: the time left as the board wrote it.
        {DropFormat::kDoorSys, Join(DoorSys()), Join(doorsys_untimed), 65, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DropFileWithChanges(c.format, c.before, c.level, c.minutes), c.after);
    // A file that no longer has the lines is not written.
    EXPECT_EQ(DropFileWithChanges(DropFormat::kDoorSys, Join({"COM1:"}), 10, 10), "");
}

}  // namespace
