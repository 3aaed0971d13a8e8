/*
 * Pins down the byte layout of the board's records and the text form of their fields, all in
 * memory. The typed setters and getters are first held against literal offsets and bytes: numbers
 * lie low byte first, and strings are a length byte followed by characters. The text functions
 * then work on the same bytes through a layout, where FindField or AllFields gives the field that
 * SetFieldText writes and FieldText reads. Round trips, comparison with the typed accessors and
 * refused input tie the two ways in together.
 */
#include "door/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using records::FieldRef;
using records::FieldType;
using records::RecordKind;

// Copies the record into a vector, which the test macros can compare and print as a whole.
template <typename R>
std::vector<uint8_t> Bytes(const R& r) {
    return {r.bytes().begin(), r.bytes().end()};
}

// Each setter must write exactly these bytes at the offset the board uses, and nothing else.
template <typename R>
struct OffsetCase {
    const char* what;
    std::function<void(R&)> set;
    size_t offset;
    // An empty list means that the setter must change nothing; the offset then plays no part.
    std::vector<uint8_t> expect;
};

// Compares the whole record, not just the bytes at the offset, which is how a stray write
// elsewhere is caught. It relies on a new record being all zero, and the offset plus the expected
// bytes must fit in kSize, as the copy does not check.
template <typename R>
void CheckOffsets(const std::vector<OffsetCase<R>>& cases) {
    for (const auto& c : cases) {
        R r;
        c.set(r);
        std::vector<uint8_t> want(R::kSize, 0);
        std::copy(c.expect.begin(), c.expect.end(), want.begin() + c.offset);
        EXPECT_EQ(Bytes(r), want) << c.what;
    }
}

TEST(Records, SessionInfoAccessorsWriteAtTheBoardsOffsets) {
    using S = SessionInfo;
    // The values show byte order and sign. 0x1234 must be stored as 34 12, a BaudRate of 38400 is
    // 0x9600 and so 00 96 00 00, and a TimeLeft of -1 fills both bytes with FF. For the name "AB"
    // the length 2 comes first and the characters after it.
    CheckOffsets<S>({
        {"UserName", [](S& s) { s.SetUserName("AB"); }, 0x000, {2, 'A', 'B'}},
        {"Location", [](S& s) { s.SetLocation("X"); }, 0x01F, {1, 'X'}},
        {"PhoneNumber", [](S& s) { s.SetPhoneNumber("5"); }, 0x04E, {1, '5'}},
        {"LastTime", [](S& s) { s.SetLastTime("1"); }, 0x05E, {1, '1'}},
        {"LastDate", [](S& s) { s.SetLastDate("2"); }, 0x067, {1, '2'}},
        {"FirstDate", [](S& s) { s.SetFirstDate("3"); }, 0x070, {1, '3'}},
        {"BirthDate", [](S& s) { s.SetBirthDate("4"); }, 0x079, {1, '4'}},
        {"MessagesPosted", [](S& s) { s.SetMessagesPosted(0x1234); }, 0x473, {0x34, 0x12}},
        {"MessagesReceived", [](S& s) { s.SetMessagesReceived(0xBEEF); }, 0x475, {0xEF, 0xBE}},
        {"SecurityLevel", [](S& s) { s.SetSecurityLevel(255); }, 0x477, {0xFF, 0}},
        {"LastConference", [](S& s) { s.SetLastConference(7); }, 0x479, {7, 0}},
        {"CallCount", [](S& s) { s.SetCallCount(0x0102); }, 0x47B, {2, 1}},
        {"UploadCount", [](S& s) { s.SetUploadCount(3); }, 0x47D, {3, 0}},
        {"DownloadCount", [](S& s) { s.SetDownloadCount(4); }, 0x47F, {4, 0}},
        {"Ratio", [](S& s) { s.SetRatio(5); }, 0x481, {5, 0}},
        {"RatioType", [](S& s) { s.SetRatioType(3); }, 0x483, {3, 0}},
        {"PageLength", [](S& s) { s.SetPageLength(24); }, 0x485, {24, 0}},
        {"ComputerType", [](S& s) { s.SetComputerType(9); }, 0x487, {9, 0}},
        {"TimePerDay", [](S& s) { s.SetTimePerDay(60); }, 0x489, {60, 0}},
        {"DownloadBytesPerDay",
         [](S& s) { s.SetDownloadBytesPerDay(0x01020304); },
         0x48D,
         {4, 3, 2, 1}},
        {"UploadBytes", [](S& s) { s.SetUploadBytes(-1); }, 0x495, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"DownloadBytes", [](S& s) { s.SetDownloadBytes(256); }, 0x499, {0, 1, 0, 0}},
        {"KillFlag", [](S& s) { s.SetKillFlag(true); }, 0x4A0, {1}},
        {"VipFlag", [](S& s) { s.SetVipFlag(true); }, 0x4A9, {1}},
        {"Comment", [](S& s) { s.SetComment("c"); }, 0x4B5, {1, 'c'}},
        {"UploadWeek", [](S& s) { s.SetUploadWeek(1); }, 0x4E3, {1, 0, 0, 0}},
        {"DownloadWeek", [](S& s) { s.SetDownloadWeek(2); }, 0x4E7, {2, 0, 0, 0}},
        {"TopUploadCps", [](S& s) { s.SetTopUploadCps(0x0A0B); }, 0x4EC, {0x0B, 0x0A}},
        {"TopDownloadCps", [](S& s) { s.SetTopDownloadCps(1); }, 0x4EE, {1, 0}},
        {"ByteCredit", [](S& s) { s.SetByteCredit(-2); }, 0x4F0, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"FileCredit", [](S& s) { s.SetFileCredit(-3); }, 0x4F4, {0xFD, 0xFF}},
        {"UploadMonth", [](S& s) { s.SetUploadMonth(5); }, 0x4F8, {5, 0, 0, 0}},
        {"DownloadMonth", [](S& s) { s.SetDownloadMonth(6); }, 0x4FC, {6, 0, 0, 0}},
        {"ChatRequested", [](S& s) { s.SetChatRequested(true); }, 0x505, {1}},
        {"ComPort", [](S& s) { s.SetComPort(2); }, 0x51A, {2}},
        {"BaudRate", [](S& s) { s.SetBaudRate(38400); }, 0x51B, {0x00, 0x96, 0, 0}},
        {"LockRate", [](S& s) { s.SetLockRate(115200); }, 0x51F, {0x00, 0xC2, 0x01, 0}},
        {"Conference", [](S& s) { s.SetConference(12); }, 0x523, {12}},
        {"NodeField", [](S& s) { s.SetNodeField(3); }, 0x524, {3}},
        {"TimeLeft", [](S& s) { s.SetTimeLeft(-1); }, 0x525, {0xFF, 0xFF}},
        {"AnsiFlag", [](S& s) { s.SetAnsiFlag(true); }, 0x527, {1}},
        {"LocalFlag", [](S& s) { s.SetLocalFlag(true); }, 0x567, {1}},
        {"PortType", [](S& s) { s.SetPortType(3); }, 0x568, {3}},
    });
}

TEST(Records, OtherRecordsAccessorsWriteAtTheBoardsOffsets) {
    using C = BoardConfig;
    // The indexed fields are evenly spaced. Computer types count from 0 in steps of 16 bytes, so
    // number 33 is at 0x4D0 + 33 * 16 = 0x6E0. Colour strings count from 1 in steps of 11, so
    // number 4 is at 0x780 + 3 * 11 = 0x7A1. An index outside the range must write nothing.
    CheckOffsets<C>({
        {"BoardName", [](C& c) { c.SetBoardName("B"); }, 0x1F5, {1, 'B'}},
        {"SysopName", [](C& c) { c.SetSysopName("S"); }, 0x214, {1, 'S'}},
        {"ComputerTypeName0", [](C& c) { c.SetComputerTypeName(0, "P"); }, 0x4D0, {1, 'P'}},
        {"ComputerTypeName33", [](C& c) { c.SetComputerTypeName(33, "Q"); }, 0x6E0, {1, 'Q'}},
        {"ComputerTypeName34", [](C& c) { c.SetComputerTypeName(34, "R"); }, 0x6F0, {1, 'R'}},
        {"TextFileDir", [](C& c) { c.SetTextFileDir("D"); }, 0x706, {1, 'D'}},
        {"ColourString1", [](C& c) { c.SetColourString(1, "1"); }, 0x780, {1, '1'}},
        {"ColourString2", [](C& c) { c.SetColourString(2, "2"); }, 0x78B, {1, '2'}},
        {"ColourString3", [](C& c) { c.SetColourString(3, "3"); }, 0x796, {1, '3'}},
        {"ColourString4", [](C& c) { c.SetColourString(4, "4"); }, 0x7A1, {1, '4'}},
        {"ChatLocalColour", [](C& c) { c.SetChatLocalColour("L"); }, 0xE4E, {1, 'L'}},
        {"ChatRemoteColour", [](C& c) { c.SetChatRemoteColour("R"); }, 0xE59, {1, 'R'}},
        {"PortIrq", [](C& c) { c.SetPortIrq(4); }, 0x13BD, {4}},
        {"PortBase", [](C& c) { c.SetPortBase(0x3F8); }, 0x13BE, {0xF8, 0x03}},
        {"BoardLocation", [](C& c) { c.SetBoardLocation("W"); }, 0x1497, {1, 'W'}},
        {"ComputerTypeName35 is not there", [](C& c) { c.SetComputerTypeName(35, "x"); }, 0, {}},
        {"ColourString0 is not there", [](C& c) { c.SetColourString(0, "x"); }, 0, {}},
        {"ColourString5 is not there", [](C& c) { c.SetColourString(5, "x"); }, 0, {}},
    });
    using R = ConferenceRecord;
    CheckOffsets<R>({
        {"Name", [](R& r) { r.SetName("N"); }, 0x000, {1, 'N'}},
        {"Directory", [](R& r) { r.SetDirectory("C:\\"); }, 0x011, {3, 'C', ':', '\\'}},
        {"HasMessageBase", [](R& r) { r.SetHasMessageBase(true); }, 0x2B3, {1}},
    });
    using T = BoardStats;
    CheckOffsets<T>({
        {"TotalCalls", [](T& t) { t.SetTotalCalls(0x7FFFFFFF); }, 0, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"CallsToday", [](T& t) { t.SetCallsToday(0xFFFF); }, 0x11, {0xFF, 0xFF}},
    });
    // Reading with an index past the end gives an empty string, matching the setters that ignore
    // it.
    EXPECT_EQ(BoardConfig().ColourString(5).size(), 0u);
    EXPECT_EQ(BoardConfig().ComputerTypeName(35).size(), 0u);
}

TEST(Records, GettersReadWhatTheBoardWrote) {
    SessionInfo s;
    // This is a view into the record and not a copy: what is written through b is what the getters
    // read back below.
    auto b = s.bytes();
    b[0x000] = 5;
    std::copy_n("ALICE", 5, b.begin() + 1);
    b[0x525] = 0x10;  // TimeLeft -240
    b[0x526] = 0xFF;
    b[0x51B] = 0x80;  // BaudRate 0x00002580 = 9600
    b[0x51C] = 0x25;
    b[0x4A9] = 0x7F;  // any non-zero byte is true
    EXPECT_EQ(s.UserName(), "ALICE");
    EXPECT_EQ(s.TimeLeft(), -240);
    EXPECT_EQ(s.BaudRate(), 9600);
    EXPECT_TRUE(s.VipFlag());
    EXPECT_FALSE(s.KillFlag());
}

// A setter cuts to the field's maximum and never reaches the next field; a getter clamps a
// corrupt length byte to the same maximum.
TEST(Records, StringsStayInsideTheirRoom) {
    // 300 characters are more than a length byte can express, so even the field with room for 255
    // has to cut.
    const std::string long_text(300, 'x');
    struct Case {
        const char* what;
        std::function<void(BoardConfig&)> set;
        std::function<PStr(const BoardConfig&)> get;
        // Offset of the length byte, and the most characters that fit behind it; the field takes
        // max + 1 bytes.
        size_t offset, max;
    };
    // Some of these fields have another directly behind them, where one byte too many would do
    // harm. BoardName ends at 0x1F5 + 31 = 0x214, where SysopName starts, and TextFileDir ends at
    // 0x706 + 122 = 0x780, where the first colour string starts.
    std::vector<Case> cases = {
        {"BoardName", [&](BoardConfig& c) { c.SetBoardName(long_text); },
         [](const BoardConfig& c) { return c.BoardName(); }, 0x1F5, 30},
        {"TextFileDir", [&](BoardConfig& c) { c.SetTextFileDir(long_text); },
         [](const BoardConfig& c) { return c.TextFileDir(); }, 0x706, 121},
        {"ComputerTypeName34", [&](BoardConfig& c) { c.SetComputerTypeName(34, long_text); },
         [](const BoardConfig& c) { return c.ComputerTypeName(34); }, 0x6F0, 15},
        {"ColourString4", [&](BoardConfig& c) { c.SetColourString(4, long_text); },
         [](const BoardConfig& c) { return c.ColourString(4); }, 0x7A1, 10},
        {"SysopName", [&](BoardConfig& c) { c.SetSysopName(long_text); },
         [](const BoardConfig& c) { return c.SysopName(); }, 0x214, 255},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        c.set(cfg);
        EXPECT_EQ(cfg.bytes()[c.offset], c.max) << c.what;
        EXPECT_EQ(c.get(cfg).size(), c.max) << c.what;
        auto b = cfg.bytes();
        // Counting over the whole record shows that nothing spilled past the field. The length
        // byte does not disturb the count, since 'x' is 120 and none of the maximums is.
        EXPECT_EQ(std::count(b.begin(), b.end(), 'x'), ptrdiff_t(c.max)) << c.what;

        BoardConfig corrupt;
        // The length byte now claims 255 characters. For BoardName only 30 of them belong to the
        // field, so the getter must stop there and leave out the zero bytes that follow.
        corrupt.bytes()[c.offset] = 0xFF;
        std::fill_n(corrupt.bytes().begin() + c.offset + 1, c.max, 'y');
        EXPECT_EQ(c.get(corrupt), std::string(c.max, 'y')) << c.what;
    }

    SessionInfo s;
    s.SetUserName(long_text);
    EXPECT_EQ(s.UserName().size(), 30u);
    EXPECT_EQ(s.bytes()[0x1F], 0) << "Location's length byte";
    s.bytes()[0x79] = 200;  // BirthDate's room before the board's own bytes is 8
    EXPECT_EQ(s.BirthDate().size(), 8u);
}

TEST(Records, ShorterStringKeepsTheBytesAfterIt) {
    // The board may keep data behind a string's length; the door writes back what it read.
    ConferenceRecord r;
    r.SetName("LONGNAME");
    // Writes just the length 2, 'A' and 'B' in bytes 0 to 2. Byte 3 still holds the third letter
    // of the longer name.
    r.SetName("AB");
    EXPECT_EQ(r.Name(), "AB");
    EXPECT_EQ(r.bytes()[3], 'N');
}

// Every field of every record, through its text form and back, leaving every other byte
// of a record full of noise as it was.
TEST(Records, EveryFieldRoundTripsThroughText) {
    std::mt19937 rng(1704);
    for (RecordKind kind :
         {RecordKind::Drop, RecordKind::Config, RecordKind::Confer, RecordKind::Stats}) {
        const records::RecordLayout& layout = records::LayoutOf(kind);
        for (const FieldRef& f : records::AllFields(layout)) {
            std::vector<std::string> values;
            // A new field type needs its own case here: without one the list of values stays empty
            // and the field is never written.
            switch (f.spec->type) {
                case FieldType::String: {
                    // A string of full length that starts with an escape character and, where
                    // there is room, goes on with a quote, a backslash, 0x01 and 0xFF. Four
                    // characters replace four, so the length stays at the maximum. The value must
                    // be in escaped form because that is what FieldText returns.
                    std::string raw(f.spec->max_length, 'a');
                    raw[0] = '\x1b';
                    if (raw.size() > 4) raw.replace(1, 4, "\"\\\x01\xff");
                    values = {records::EscapeText(raw), ""};
                    break;
                }
                case FieldType::Bool:
                    values = {"true", "false"};
                    break;
                case FieldType::U8:
                    values = {"255", "0"};
                    break;
                case FieldType::U16:
                    values = {"65535", "0", "4660"};
                    break;
                case FieldType::S16:
                    values = {"-32768", "32767", "-1"};
                    break;
                case FieldType::S32:
                    values = {"-2147483648", "2147483647", "-5"};
                    break;
            }
            std::vector<uint8_t> rec(layout.size);
            for (auto& byte : rec) byte = uint8_t(rng());
            const std::vector<uint8_t> before = rec;
            // The values go one after another into the same record, so each must fully replace the
            // last, such as an empty string after a full one.
            for (const std::string& v : values) {
                std::string error;
                ASSERT_TRUE(records::SetFieldText(rec, f, v, error)) << f.Name() << " " << error;
                EXPECT_EQ(records::FieldText(rec, f), v) << f.Name();
            }
            for (size_t i = 0; i < rec.size(); ++i) {
                // The field's own bytes run from Offset up to, but not including, Offset + Width.
                // What a short string leaves behind its characters counts as inside and is not
                // compared.
                bool inside = i >= f.Offset() && i < f.Offset() + f.Width();
                if (!inside) {
                    ASSERT_EQ(rec[i], before[i]) << f.Name() << " touched byte " << i;
                }
            }
        }
    }
}

TEST(Records, TextAgreesWithTheTypedAccessors) {
    SessionInfo s;
    std::string error;
    const auto& drop = records::LayoutOf(RecordKind::Drop);
    // Field names are found whatever their case. In the text for the name below, \x41 is the
    // letter A, which makes JANE.
    ASSERT_TRUE(
        records::SetFieldText(s.bytes(), *records::FindField(drop, "timeleft"), "-7", error));
    ASSERT_TRUE(
        records::SetFieldText(s.bytes(), *records::FindField(drop, "USERNAME"), "J\\x41NE", error));
    EXPECT_EQ(s.TimeLeft(), -7);
    EXPECT_EQ(s.UserName(), "JANE");

    BoardConfig c;
    const auto& config = records::LayoutOf(RecordKind::Config);
    ASSERT_TRUE(records::SetFieldText(c.bytes(), *records::FindField(config, "colourstring3"),
                                      "\\e[1;33m", error));
    ASSERT_TRUE(records::SetFieldText(c.bytes(), *records::FindField(config, "ComputerTypeName34"),
                                      "Amiga", error));
    EXPECT_EQ(c.ColourString(3), "\x1b[1;33m");
    EXPECT_EQ(c.ComputerTypeName(34), "Amiga");
    // An indexed field is named with its number attached, within the same limits as the typed
    // accessors. The name without a number finds nothing.
    EXPECT_FALSE(records::FindField(config, "ColourString0"));
    EXPECT_FALSE(records::FindField(config, "ColourString5"));
    EXPECT_FALSE(records::FindField(config, "ComputerTypeName35"));
    EXPECT_FALSE(records::FindField(config, "ColourString"));
}

TEST(Records, TextFormsAccepted) {
    struct Case {
        const char* field;
        const char* text;
        // What FieldText gives back, which need not be the text put in: numbers come out in
        // decimal, so 0x3F8 is shown as 3 * 256 + 15 * 16 + 8 = 1016. Strings come out escaped
        // again.
        const char* shown;
    };
    const Case cases[] = {
        {"PortBase", "0x3F8", "1016"},
        {"PortBase", "0X2f8", "760"},
        {"PortIrq", "+4", "4"},
        {"TextFileDir", "C:\\\\TXT\\\\", "C:\\\\TXT\\\\"},
        {"BoardName", "say \\\"hi\\\"", "say \\\"hi\\\""},
    };
    const auto& config = records::LayoutOf(RecordKind::Config);
    for (const Case& c : cases) {
        BoardConfig cfg;
        std::string error;
        auto f = records::FindField(config, c.field);
        ASSERT_TRUE(f) << c.field;
        ASSERT_TRUE(records::SetFieldText(cfg.bytes(), *f, c.text, error)) << c.text << error;
        EXPECT_EQ(records::FieldText(cfg.bytes(), *f), c.shown) << c.text;
    }
    const auto& drop = records::LayoutOf(RecordKind::Drop);
    // Several spellings are taken, in either case, but the byte stored must be exactly 1, although
    // the getter would accept another non-zero value.
    for (const char* yes : {"1", "true", "YES", "True"}) {
        SessionInfo s;
        std::string error;
        ASSERT_TRUE(
            records::SetFieldText(s.bytes(), *records::FindField(drop, "VipFlag"), yes, error));
        EXPECT_TRUE(s.VipFlag()) << yes;
        EXPECT_EQ(s.bytes()[0x4A9], 1);
    }
}

TEST(Records, BadTextIsRefusedAndChangesNothing) {
    struct Case {
        const char* field;
        const char* text;
        const char* message;  // part of the error
    };
    // Many numbers lie one step outside their type's range, and the error then gives the range;
    // text that is no number gets the type instead. 0xFFFFFFFF must not wrap round to -1. The name
    // of 31 characters is refused here, whereas SetUserName would cut it to 30.
    const Case cases[] = {
        {"ComPort", "256", "0..255"},
        {"SecurityLevel", "-1", "0..65535"},
        {"SecurityLevel", "65536", "0..65535"},
        {"TimeLeft", "32768", "-32768..32767"},
        {"FileCredit", "-32769", "-32768..32767"},
        {"BaudRate", "2147483648", "-2147483648..2147483647"},
        {"BaudRate", "0xFFFFFFFF", "-2147483648..2147483647"},
        {"BaudRate", "99999999999999999999999", "-2147483648..2147483647"},
        {"CallCount", "12a", "unsigned 16-bit"},
        {"CallCount", "", "unsigned 16-bit"},
        {"CallCount", "0x", "unsigned 16-bit"},
        {"CallCount", "1.5", "unsigned 16-bit"},
        {"AnsiFlag", "maybe", "boolean"},
        {"AnsiFlag", "2", "boolean"},
        {"UserName", "0123456789012345678901234567890", "at most 30"},
        {"UserName", "\\q", "unknown escape"},
        {"UserName", "\\x4", "two hexadecimal digits"},
        {"UserName", "\\xg0", "two hexadecimal digits"},
        {"UserName", "ab\\", "backslash at the end"},
    };
    const auto& drop = records::LayoutOf(RecordKind::Drop);
    for (const Case& c : cases) {
        SessionInfo s;
        // Both fields get contents first, so that a refusal which had already cleared or partly
        // written one of them would show in the comparison.
        s.SetUserName("KEEP");
        s.SetCallCount(77);
        const SessionInfo before = s;
        std::string error;
        EXPECT_FALSE(
            records::SetFieldText(s.bytes(), *records::FindField(drop, c.field), c.text, error))
            << c.field << "=" << c.text;
        EXPECT_NE(error.find(c.field), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(s == before) << c.field << "=" << c.text;
    }
}

TEST(Records, EscapedTextIsPrintableAndComesBack) {
    std::string all;
    // The counter is an int because a byte could never reach 256. The string holds each byte value
    // once, the zero byte included.
    for (int c = 0; c < 256; ++c) all += char(c);
    std::string shown = records::EscapeText(all);
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned, they fail the upper one.
    for (char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(uint8_t(c));
    EXPECT_NE(shown.find("\\e"), std::string::npos);
    EXPECT_NE(shown.find("\\x00"), std::string::npos);
    EXPECT_NE(shown.find("\\xFF"), std::string::npos);
    std::string back, error;
    // The way back must rebuild all 256 bytes, whether they were shown plain, with a short escape
    // such as \e or as two hexadecimal digits.
    ASSERT_TRUE(records::UnescapeText(shown, back, error)) << error;
    EXPECT_EQ(back, all);
}

}  // namespace
