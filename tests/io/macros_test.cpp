/*
 * Checks how text is rewritten on its way to the caller: names between at signs are replaced
 * first, colour codes second, and then the same is done through SendText with each step switched
 * off in turn. The expansions read global state (Session, Config, LocalMode, AnsiMode) and files
 * in the current directory, so the big table puts all of that back before each row changes it. A
 * clock set by hand makes the date and time text exact. Expected strings hold the raw escape
 * sequences, so a changed byte fails even where the screen would look the same.
 */
#include "io/macros.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "door/door.h"
#include "door/drop_file.h"
#include "io/output.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "support/door_fixture.h"

namespace {

// Needs a booted machine whose clock is a ManualClock, because the downcast is unchecked.
void SetClock(int year, int month, int day, int hour, int minute, int second) {
    static_cast<pc::ManualClock&>(pc::M().clock()).Set(year, month, day, hour, minute, second);
}

// Writes one whole record under a relative name, so the file lands in the current directory, from
// which Reset removes it again.
void WriteStats(int32_t total, uint16_t today) {
    BoardStats stats;
    stats.SetTotalCalls(total);
    stats.SetCallsToday(today);
    testpc::WriteFile("BBS.DAT", stats.bytes().data(), BoardStats::kSize);
}

void WriteConferences() {
    // The file is fixed-size records back to back with no header, and conferences count from 1:
    // conference 2 is the second record, at offset kSize.
    ConferenceRecord first, second;
    first.SetName("Main");
    second.SetName("Files");
    // The length is passed because a string built from the pointer alone would stop at the first
    // zero byte of the record.
    std::string file(reinterpret_cast<const char*>(first.bytes().data()), ConferenceRecord::kSize);
    file.append(reinterpret_cast<const char*>(second.bytes().data()), ConferenceRecord::kSize);
    testpc::WriteFile("CONFER.CFG", file.data(), file.size());
}

// The caller JOHN, local, with ANSI, and the board's files in the test's directory (the
// current directory, as an empty HARBORNET gives it). Each case starts from this.
class MacroTest : public testpc::DoorFixture {
  protected:
    void SetUp() override {
        Boot();
        Reset();
    }
    // Also called before each row of the expansion table, so it restores whatever a row's setup
    // may have changed. It does not boot again.
    void Reset() {
        Session = testpc::SampleSession();
        Session.SetUserName("JOHN");
        Config = testpc::SampleConfig();
        Conference = ConferenceRecord();
        LocalMode = true;
        AnsiMode = true;
        // Both files must be gone, since rows without a setup expect a missing file to give zero
        // calls and an empty conference name. Removing a file that is not there is no error.
        std::filesystem::remove(Path("BBS.DAT"));
        std::filesystem::remove(Path("CONFER.CFG"));
        // This day is a Monday, which the @DATE@ row spells out as "Mon 2026-12-21".
        SetClock(2026, 12, 21, 12, 0, 0);
    }
};

// The length is chosen for the 255-character limit. 46 + 209 fills it exactly, so the "END" after
// it is lost. 46 + 199 + 10 for the still unexpanded @USERNAME@ is again 255, so that macro
// survives whole and then shrinks to JOHN.
const std::string kLong = std::string(46, 'L');

// Macros, then colour codes, as the output pipeline runs them.
TEST_F(MacroTest, ExpandsMacrosThenColourCodes) {
    // The first rows fix when the macro scan gives up: an at sign that begins no known name, as in
    // "@FOO@", "a@b" or "@@", also leaves a good @USERNAME@ after it untouched. A name without its
    // closing at sign stays as text, and upper or lower case makes no difference.
    const struct {
        std::string text;
        // A plain function pointer, so the setups cannot capture anything and work on the globals
        // alone. Null means that the state left by Reset is enough.
        void (*setup)();
        std::string expanded;
    } cases[] = {
        {"Hello @username@!", nullptr, "Hello JOHN!"},
        {"@UserName@@USERNAME@", nullptr, "JOHNJOHN"},
        {"@FOO@ @USERNAME@", nullptr, "@FOO@ @USERNAME@"},
        {"a@b @USERNAME@", nullptr, "a@b @USERNAME@"},
        {"@@USERNAME@", nullptr, "@@USERNAME@"},
        {"@USERNAME", nullptr, "@USERNAME"},
        {"@X0FHi @USERNAME@", nullptr, "\x1b[0m\x1b[1;37mHi @USERNAME@"},
        {"@CLREOL@x@CLREOL@ @USERNAME@", nullptr, "\x1b[0Kx@CLREOL@ @USERNAME@"},
        {"@USERNAME@@CLREOL@", nullptr, "JOHN\x1b[0K"},
        {"@MOREON@@MOREOFF@x", nullptr, "x"},
        {"@BAUD@", nullptr, "Local"},
        {"@BAUD@",
         [] {
             // While LocalMode is set the macro gives "Local", so the flag has to be cleared for
             // the rate to be seen.
             LocalMode = false;
             Session.SetBaudRate(38400);
         },
         "38400"},
        // Every field reaches its own macro.
        {"@LOCATION@,@PHONENR@,@LASTTIME@,@LASTDATE@,@SECLEVELS@,@LASTCONF@,@MPOSTED@,"
         "@MRECIVED@,@UPS@,@DOWNS@,@RATIO@,@TIMEDAY@,@CALLS@,@TIMELEFT@,@NODENR@",
         [] {
             // Neighbouring counters get different values, 11 to 15, so two macros wired to each
             // other's field would fail. Springfield and level 20 are not set here; they come from
             // the sample session.
             Session.SetPhoneNumber("555-0100");
             Session.SetLastTime("23:10");
             Session.SetLastDate("12-20-26");
             Session.SetLastConference(3);
             Session.SetMessagesPosted(11);
             Session.SetMessagesReceived(12);
             Session.SetUploadCount(13);
             Session.SetDownloadCount(14);
             Session.SetRatio(15);
             Session.SetTimePerDay(60);
             // The largest unsigned 16-bit value; read as signed it would come out as -1.
             Session.SetCallCount(65535);
             // The opposite case: the time left is signed, and an overdrawn caller shows -3.
             Session.SetTimeLeft(-3);
             Session.SetNodeField(4);
         },
         "Springfield,555-0100,23:10,12-20-26,20,3,11,12,13,14,15,60,65535,-3,4"},
        {"@TOPUPCPS@,@TOPDOWNCPS@,@DOWNBDAY@,@UPK@,@DOWNK@,@KITVERSION@,@DATE@ @TIME@",
         [] {
             Session.SetTopUploadCps(3300);
             Session.SetTopDownloadCps(3400);
             Session.SetDownloadBytesPerDay(1000000);
             Session.SetUploadBytes(123456);
             // Byte counts keep their sign as well, so -1 must not turn into a large positive
             // number.
             Session.SetDownloadBytes(-1);
         },
         "3300,3400,1000000,123456,-1,2.67,Mon 2026-12-21 12:00:00"},
        {"@BOARDNAME@,@SYSOP@,@BBSLOCATION@", [] { Config.SetBoardLocation("Shelbyville"); },
         "Test Board,The Sysop,Shelbyville"},
        {"@RATIOTYPE@", [] { Session.SetRatioType(2); }, "bytes only"},
        {"@RATIOTYPE@", [] { Session.SetRatioType(9); }, "unknown"},
        {"@COMPUTERTYPE@", [] { Config.SetComputerTypeName(0, "IBM PC"); }, "IBM PC"},
        {"@COMPUTERTYPE@", [] { Session.SetComputerType(1); }, "Unknown"},
        {"@COMPUTERTYPE@", [] { Session.SetComputerType(500); }, "Unknown"},
        {"@TOTALSCALLS@ @TODAYCALLS@", nullptr, "0 0"},
        {"@TOTALSCALLS@ @TODAYCALLS@", [] { WriteStats(123456, 42); }, "123456 42"},
        {"[@CONFNAME@]", nullptr, "[]"},
        {"[@CONFNAME@]",
         [] {
             // The name comes from the record that the session's conference number selects. The
             // row before this one has no file and expects nothing between the brackets.
             WriteConferences();
             Session.SetConference(2);
         },
         "[Files]"},
        // The value is not scanned again: no endless expansion, and the macros after it go on.
        {"From @LOCATION@, @USERNAME@", [] { Session.SetLocation("@LOCATION@"); },
         "From @LOCATION@, JOHN"},
        {"@LOCATION@ @USERNAME@", [] { Session.SetLocation("@X0FHome"); },
         "\x1b[0m\x1b[1;37mHome JOHN"},
        // A long value keeps all the text after it that fits in 255 characters.
        {"@LOCATION@" + std::string(209, 'r') + "END", [] { Session.SetLocation(kLong); },
         kLong + std::string(209, 'r')},
        {"@LOCATION@" + std::string(199, 'r') + "@USERNAME@", [] { Session.SetLocation(kLong); },
         kLong + std::string(199, 'r') + "JOHN"},

        {"@X00", nullptr, "\x1b[0m\x1b[0;30m"},
        {"@X10", nullptr, "\x1b[0;30;44m"},
        {"@X1e@x1E", nullptr, "\x1b[1;33;44m\x1b[1;33;44m"},
        {"@X1F", nullptr, "\x1b[0;1;44m"},
        {"@X47", nullptr, "\x1b[0;37;41m"},
        {"@X80", nullptr, "\x1b[0;30m\x1b[5m"},
        {"@X88", nullptr, "\x1b[1;30m\x1b[5m"},
        {"@X90", nullptr, "\x1b[00m"},
        {"@X91@X94", [] { Config.SetColourString(1, "\x1b[0;36m"); }, "\x1b[0;36m"},
        {"a@X95b@X9Fc", nullptr, "abc"},
        {"@XA0 @XG0 @X0G", nullptr, "@XA0 @XG0 @X0G"},
        {"ab@X", nullptr, "ab@X"},
        {"ab@X1", nullptr, "ab@X1"},
        {"@@X07", nullptr, "@\x1b[0m\x1b[0;37m"},
        {"@X0FHi", [] { AnsiMode = false; }, "Hi"},
    };
    // Reset runs ahead of the setup, as the setups change globals and never undo them.
    for (const auto& c : cases) {
        Reset();
        if (c.setup) c.setup();
        PStr text(c.text);
        // Macros must go first: a location of "@X0FHome" puts a colour code into the text, and
        // only a later colour pass can turn it into its escape sequence.
        ExpandMacros(text);
        ExpandColourCodes(text);
        EXPECT_EQ(text.view(), c.expanded) << c.text;
    }
}

// The index of an entry is its code read as a hexadecimal number: 8F is 143 and 94 is 9 * 16 + 4 =
// 148. That gives 144 entries for 00 to 8F and five more for 90 to 94.
TEST_F(MacroTest, ColourCodeTableFollowsTheRule) {
    // An assertion that ends the test, because the fixed indices below would read past the end of
    // a shorter table.
    ASSERT_EQ(ColourCodeTable.size(), 149u);
    EXPECT_EQ(std::string_view(ColourCodeTable[0].code.data(), 2), "00");
    EXPECT_EQ(std::string_view(ColourCodeTable[143].code.data(), 2), "8F");
    EXPECT_EQ(std::string_view(ColourCodeTable[148].code.data(), 2), "94");
    // Lower-case digits find the same entry as upper-case ones.
    EXPECT_EQ(FindColourCode('7', 'e'), &ColourCodeTable[0x7E]);
    EXPECT_EQ(FindColourCode('9', '4'), &ColourCodeTable[148]);
    // There is no entry for 95, yet the expansion table above expects "@X95" to vanish from the
    // text, while "@XA0" stays.
    EXPECT_EQ(FindColourCode('9', '5'), nullptr);
    EXPECT_EQ(FindColourCode('A', '0'), nullptr);
}

// Through SendText, on the local screen: the pipeline runs both expansions behind their
// switches, and the screen is cleared while the text is being expanded.
TEST_F(MacroTest, PipelineOnTheLocalScreen) {
    SendLine("old text");
    // The old line must be gone and "Menu" must start in row 1, so the clearing has to happen
    // before the rest of the text is drawn.
    SendText("@CLS@Menu");
    EXPECT_EQ(testpc::Row(1), "Menu");
    EXPECT_EQ(testpc::Row(2), "");

    SendText("@USERNAME@@X1E!");
    EXPECT_EQ(testpc::Row(1), "MenuJOHN!");
    // "MenuJOHN" takes columns 1 to 8, which puts the exclamation mark in column 9, the first cell
    // after the colour code.
    EXPECT_EQ(testpc::AttrAt(9, 1), 0x1E);

    // A value's colour codes are expanded; its bar codes are not.
    Session.SetLocation("@X4F|07X");
    SendText("@LOCATION@");
    EXPECT_EQ(testpc::Row(1), "MenuJOHN!|07X");
    // Column 10 is the bar itself, drawn in the colour that the value's own code has just set.
    EXPECT_EQ(testpc::AttrAt(10, 1), 0x4F);

    ClearScreen();
    // Each switch works alone: with macros off the name stays but the colour code is still taken
    // out, and with colour codes off it is the other way round.
    TextMacrosOn = false;
    SendText("@USERNAME@@X1E!");
    EXPECT_EQ(testpc::Row(1), "@USERNAME@!");
    TextMacrosOn = true;
    ColourCodesOn = false;
    SendText("@USERNAME@@X1E");
    EXPECT_EQ(testpc::Row(1), "@USERNAME@!JOHN@X1E");
}

// Style U is a twelve-hour clock, but midnight shows hour 0 rather than 12. Afternoon hours below
// ten get a leading blank (14 becomes " 2") while morning hours do not. Style E keeps 24 hours
// without padding.
TEST_F(MacroTest, FormatTimeAndDate) {
    const struct {
        int hour, minute, second;
        char style;
        const char* text;
    } times[] = {
        {0, 5, 9, 'U', "0:05:09 a.m."},     {9, 30, 0, 'U', "9:30:00 a.m."},
        {11, 59, 59, 'U', "11:59:59 a.m."}, {12, 0, 0, 'U', "12:00:00 p.m."},
        {14, 5, 9, 'U', " 2:05:09 p.m."},   {23, 1, 2, 'U', "11:01:02 p.m."},
        {9, 5, 9, 'E', "9:05:09"},          {23, 59, 59, 'E', "23:59:59"},
        {0, 0, 0, 'E', "0:00:00"},
    };
    for (const auto& t : times) {
        SetClock(2026, 12, 21, t.hour, t.minute, t.second);
        EXPECT_EQ(FormatTime(t.style), t.text) << t.hour << ":" << t.minute << " " << t.style;
    }

    // Only L leaves the day unpadded. U and E cut the year to two digits, so 2005 becomes 05, and
    // the unknown letter x gives the same form as E.
    const struct {
        int year, month, day;
        char style;
        const char* text;
    } dates[] = {
        {2026, 12, 21, 'L', "Monday December 21, 2026"},
        {2026, 12, 21, 'M', "Mon 2026-12-21"},
        {2026, 12, 21, 'U', "12/21/26"},
        {2026, 12, 21, 'E', "26-12-21"},
        {2027, 1, 5, 'L', "Tuesday January 5, 2027"},
        {2027, 1, 5, 'M', "Tue 2027-01-05"},
        {2005, 9, 3, 'U', "09/03/05"},
        {2005, 9, 3, 'x', "05-09-03"},
    };
    for (const auto& d : dates) {
        SetClock(d.year, d.month, d.day, 12, 0, 0);
        EXPECT_EQ(FormatDate(d.style), d.text) << d.text;
    }
}

}  // namespace
