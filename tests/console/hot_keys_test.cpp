// The sysop's hot keys on a door with a caller: what each key does to the caller's record and
// the bar, and the bytes the caller receives for the chat, the throw-out and the lockout.
#include "console/hot_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "console/status_bar.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "io/output.h"
#include "pc/keyboard.h"
#include "support/ring_port.h"

namespace {

using testpc::AttrAt;
using testpc::CharAt;
using testpc::Row;

constexpr const char* kYellow = "\x1b[0;1;33m";
constexpr const char* kCyan = "\x1b[0;1;36m";

// A caller on a recorded line: rec_ stands in for the port, wire_ collects the bytes sent to the
// caller and dtr_ the changes of the DTR line. The session starts at level 20 with 45 minutes.
class HotKeysTest : public testpc::RingPortFixture {
  protected:
    void SetUp() override {
        RingPortFixture::SetUp();
        Session.SetUserName("JOHN DOE");
        Session.SetSecurityLevel(20);
        Session.SetBaudRate(38400);
        // Starting the clock now means that none of the 45 minutes has been used yet.
        StartTime = ReadClock();
        MinuteAllowance = 45;
        Config.SetBoardName("Test Board");
        Config.SetTextFileDir(dir_.path() + "/");
        Config.SetChatLocalColour(kYellow);
        Config.SetChatRemoteColour(kCyan);
        LocalMode = false;
        // With carrier checking on, a lost caller ends the door with code 99, which two tests
        // below depend on.
        CarrierChecking = true;
        CallerPort = &rec_;
        ModemCreate(modem_, &rec_);
        modem_->guardTicks = 0;
        CallerModem = modem_;
    }
    void TearDown() override {
        ModemDestroy(modem_);
        // The globals point at objects that end with the test, so they are cleared before anything
        // else can follow them.
        CallerModem = nullptr;
        CallerPort = nullptr;
    }
    pc::Keyboard& Keys() { return pc::M().keyboard(); }
    static void SetShift(bool held) {
        // The whole BIOS flag byte is replaced: 0x02 is the left Shift key, and every other
        // modifier reads as released.
        pc::M().mem().SetBda(pc::bda::kKeyFlags, held ? 0x02 : 0x00);
    }
    // HandleSysopKey may change the key it is given, and here that change is lost with the copy.
    // Tests that look at the key afterwards call it with a variable of their own.
    static bool Press(KeyCode key, bool shift) {
        SetShift(shift);
        return HandleSysopKey(key);
    }

    ModemHandle modem_ = nullptr;
};

TEST_F(HotKeysTest, KeyTable) {
    // Keys with an effect that returns: consumed or handed to the door, with Shift and without.
    const struct {
        // True means the key was consumed, false that it goes on to the door. The editing keys act
        // only with Shift, so without it the door can use them itself.
        KeyCode key;
        bool plain, shifted;
    } cases[] = {
        {187, true, true},        {191, true, true},       {195, true, true},
        {kKeyF10, true, true},    {kKeyIns, false, true},  {kKeyDel, false, true},
        {kKeyHome, false, true},  {kKeyEnd, false, true},  {kKeyPgUp, false, true},
        {kKeyPgDn, false, true},  {kKeyUp, false, true},   {kKeyDown, false, true},
        {kKeyRight, false, true}, {kKeyLeft, false, true}, {kKeyAltG, true, true},
        {kKeyAltS, true, true},   {'a', false, false},     {13, false, false},
        {kKeyEsc, false, false},  {197, false, false},     {143, false, false},
    };
    for (const auto& c : cases) {
        for (bool shift : {false, true}) {
            KeyCode key = c.key;
            SetShift(shift);
            EXPECT_EQ(HandleSysopKey(key), shift ? c.shifted : c.plain)
                << int(c.key) << (shift ? " with Shift" : "");
            // A key that was handed on must still be the one pressed.
            EXPECT_EQ(key, c.key);
        }
    }
    // Alt-Z asks for a name (Esc here) and still hands its key to the door.
    Keys().Press(0x011B);
    KeyCode key = kKeyAltZ;
    SetShift(false);
    EXPECT_FALSE(HandleSysopKey(key));
    EXPECT_EQ(key, kKeyAltZ);
}

TEST_F(HotKeysTest, LevelAndMinutesAreClamped) {
    // PgUp and PgDn move the level by 5, left and right the minutes by 5, up and down by 1. The
    // level ends within 0 to 255: 253 + 5 gives 255. Going down, 300 - 5 = 295 is still out of
    // range and gives 0, while 260 - 5 = 255 stands. The highest inputs, 65534 and 32767, must not
    // wrap round to small or negative numbers.
    const struct {
        KeyCode key;
        int before, after;
    } cases[] = {
        {kKeyPgUp, 20, 25},  {kKeyPgUp, 253, 255},   {kKeyPgUp, 300, 255}, {kKeyPgDn, 20, 15},
        {kKeyPgDn, 3, 0},    {kKeyPgDn, 300, 0},     {kKeyPgDn, 260, 255}, {kKeyRight, 997, 999},
        {kKeyLeft, 3, 0},    {kKeyUp, 45, 46},       {kKeyDown, 0, 0},     {kKeyUp, 999, 999},
        {kKeyRight, -20, 0}, {kKeyPgUp, 65534, 255}, {kKeyUp, 32767, 999},
    };
    for (const auto& c : cases) {
        bool level = c.key == kKeyPgUp || c.key == kKeyPgDn;
        if (level)
            Session.SetSecurityLevel(uint16_t(c.before));
        else
            MinuteAllowance = int16_t(c.before);
        uint64_t bursts = pc::M().SpeakerBursts();
        Clock().AdvanceNs(100'000'000);  // a sysop's pause between keys
        EXPECT_TRUE(Press(c.key, true));
        EXPECT_EQ(level ? int(Session.SecurityLevel()) : int(MinuteAllowance), c.after)
            << int(c.key) << " at " << c.before;
        // The beep sounds once for each key, even when the value is already at its limit and does
        // not move.
        EXPECT_EQ(pc::M().SpeakerBursts(), bursts + 1) << "the beep";
        EXPECT_EQ(pc::M().SpeakerHz(), 0u);
    }
    // Nothing of all this may reach the caller.
    EXPECT_TRUE(wire_.empty());
}

TEST_F(HotKeysTest, MarksAreRedrawnOnlyOnTheirOwnPage) {
    // Page 3 shows none of these values, so its rows must not change although the level, the
    // minutes and both flags do.
    BarShowPage(3);
    std::string row1 = Row(1), row2 = Row(2);
    Press(kKeyPgUp, true);
    Press(kKeyIns, true);
    Press(kKeyDel, true);
    Press(kKeyRight, true);
    EXPECT_EQ(Row(1), row1);
    EXPECT_EQ(Row(2), row2);
    EXPECT_TRUE(Session.VipFlag());
    EXPECT_TRUE(Session.KillFlag());

    Press(187 + 1, false);  // F2 shows the new values
    // The keys pressed on page 3 took the level from 20 to 25 and the minutes from 45 to 50.
    EXPECT_EQ(Row(1).substr(0, 10), " LvL [ 25]");
    EXPECT_EQ(Row(2).substr(0, 10), " Min [ 50]");
    EXPECT_EQ(CharAt(62, 2), 0x04);
    Press(kKeyPgDn, true);
    Press(kKeyLeft, true);
    // Delete toggles: the second press takes the mark off again, and its cell goes back to the
    // bar's own colours.
    Press(kKeyDel, true);
    EXPECT_EQ(Row(1).substr(0, 10), " LvL [ 20]");
    EXPECT_EQ(AttrAt(7, 1), 0x74);
    EXPECT_EQ(Row(2).substr(0, 10), " Min [ 45]");
    EXPECT_EQ(CharAt(62, 2), ' ');
    EXPECT_EQ(AttrAt(62, 2), 0x70);
    EXPECT_FALSE(Session.KillFlag());

    Press(187, false);  // F1: the VIP box
    // The VIP flag was set while another page was showing, so the mark appears when this page is
    // drawn; the next Insert clears it.
    EXPECT_EQ(CharAt(78, 1), 0x04);
    EXPECT_EQ(AttrAt(78, 1), 0xFA);
    Press(kKeyIns, true);
    EXPECT_EQ(CharAt(78, 1), ' ');
    EXPECT_EQ(AttrAt(78, 1), 0x70);
    EXPECT_EQ(Row(2).substr(0, 10), " Comment [");  // nothing of page 2 drawn there
}

TEST_F(HotKeysTest, KillToggleSweepsTheSpeakerForTwoSeconds) {
    int64_t before = Clock().Now().ns_since_midnight;
    uint64_t bursts = pc::M().SpeakerBursts();
    Press(kKeyDel, true);
    int64_t took = Clock().Now().ns_since_midnight - before;
    // Emulated time, in nanoseconds: the sweep takes two seconds, and the margin of half a second
    // is for the rest of the key's work.
    EXPECT_GE(took, 2'000'000'000);
    EXPECT_LT(took, 2'500'000'000);
    EXPECT_EQ(pc::M().SpeakerBursts(), bursts + 1);  // one burst, one bell
    EXPECT_EQ(pc::M().SpeakerHz(), 0u);
}

TEST_F(HotKeysTest, FileNamePromptEditing) {
    BarShowPage(5);
    std::string page = Row(1);
    // An extended key (Up) types nothing; a backspace with nothing typed does nothing.
    Keys().Press(0x0E08);
    // Keys are queued before the call, because the prompt reads until Enter or Esc. A key word
    // holds the scan code in its high byte and the character in its low byte; Up has no character,
    // so its low byte is 0. The second backspace takes the b, and c makes "ac".
    Keys().Type("ab");
    Keys().Press(0x4800);
    Keys().Press(0x0E08);
    Keys().Type("c\r");
    EXPECT_EQ(AskFileName("[ ^Title^ ]").str(), "ac");
    EXPECT_EQ(Row(1), page);  // the page comes back

    // Input stops at 76 characters; the other 4 are dropped and Enter still ends the prompt.
    Keys().Type(std::string(80, 'x') + "\r");
    EXPECT_EQ(AskFileName("t").str(), std::string(76, 'x'));

    Keys().Type("name");
    Keys().Press(0x011B);
    BarPage = 0;  // no page shown yet: the prompt stays
    // Esc gives an empty name whatever was typed, though the text is still seen in the box.
    EXPECT_EQ(AskFileName("[ ^Title^ ]").str(), "");
    EXPECT_EQ(Row(2).substr(0, 8), " [name\u00B7");
    EXPECT_EQ(AttrAt(3, 2), 0x74);
    EXPECT_EQ(Row(1).substr(0, 10), " \u2500\u2500\u2500");
}

TEST_F(HotKeysTest, ChatEchoesBothSidesInTheirColours) {
    testpc::WriteFile(Path("CHATSTART"), "Chat!\r\n", 7);
    BarShowPage(1);
    // The sysop's keys wait in the buffer while the caller's come a second later, so the order of
    // the echoes is fixed. The caller's Esc is what ends the chat.
    Keys().Type("a\b\r");
    Keys().Press(0x4400);  // F10 takes the bar away and the chat goes on
    ReceiveLater(1'000'000'000, "b\x1b");
    KeyCode key = kKeyAltC;
    SetShift(false);
    // The key comes back as Esc, so the caller of HandleSysopKey does not see the Alt-C.
    EXPECT_TRUE(HandleSysopKey(key));
    EXPECT_EQ(key, kKeyEsc);
    EXPECT_FALSE(BarVisible);
    // A backspace is echoed in two steps: back one column and a blank over the a, then the
    // backspace itself to return to that column. Enter sends a full line end before its own echo.
    // F10 sends nothing.
    EXPECT_EQ(wire_, std::string("Chat!\r\n") + kYellow + "a" + "\x1b[1D " + kYellow + "\b" +
                         "\r\n" + kYellow + "\r" + kCyan + "b" + kCyan + "\x1b");
}

TEST_F(HotKeysTest, ChatInsideAChatAndTheSysopsEsc) {
    testpc::WriteFile(Path("CHATSTART"), "S\r\n", 3);
    testpc::WriteFile(Path("CHATEND"), "E\r\n", 3);
    // The second Alt-C opens a chat within the first, so the start text goes out twice. The first
    // Esc ends the inner chat, y is then echoed by the outer one, and the second Esc ends that
    // with another end text.
    Keys().Press(0x2E00);  // Alt-C again
    Keys().Type("x");
    Keys().Press(0x011B);
    Keys().Type("y");
    Keys().Press(0x011B);
    SysopKeysOff = false;
    KeyCode key = 0;
    SysopChat(key);
    EXPECT_EQ(wire_, std::string("S\r\nS\r\n") + kYellow + "x" + kYellow + "\x1b" + "E\r\n" +
                         kYellow + "y" + kYellow + "\x1b" + "E\r\n");
}

TEST_F(HotKeysTest, ChatKeysFromBothSidesAtOnceAreAllEchoed) {
    Keys().Type("abc");
    Receive("xyz");
    ReceiveLater(1'000'000'000, "\x1b");
    KeyCode key = 0;
    SysopChat(key);
    // Each side's keys in their order, each in its colour, the Esc last; how the two sides
    // interleave depends on when each key arrived.
    std::string rest = wire_;
    for (const std::string& echo :
         {kYellow + std::string("a"), kYellow + std::string("b"), kYellow + std::string("c"),
          kCyan + std::string("x"), kCyan + std::string("y"), kCyan + std::string("z")}) {
        // Each echo found is cut out of the copy. What is left must be the Esc in the caller's
        // colour, so a lost, doubled or wrongly coloured key shows.
        size_t at = rest.find(echo);
        ASSERT_NE(at, std::string::npos) << echo.back() << " in " << wire_;
        rest.erase(at, echo.size());
    }
    EXPECT_EQ(rest, kCyan + std::string("\x1b"));
    // Bare letters can be searched for because the colour sequences contain none of these four.
    EXPECT_LT(wire_.find("a"), wire_.find("b"));
    EXPECT_LT(wire_.find("y"), wire_.find("z"));
}

TEST_F(HotKeysTest, CarrierLostInChatEndsWithNinetyNine) {
    Receive("h");
    // on_put sees each byte as it is sent, so the line drops at the very moment the h is echoed.
    on_put = [this](uint8_t c) {
        if (c == 'h') SetCarrier(false);
    };
    KeyCode key = 0;
    EXPECT_EQ(testpc::HaltCode([&] { SysopChat(key); }), 99);
    EXPECT_NE(wire_.find(std::string(kCyan) + "h"), std::string::npos);
}

TEST_F(HotKeysTest, ThrowOutCountsDownAndEndsWithOne) {
    // With ANSI on, the notice begins by setting the colours and clearing the caller's screen.
    AnsiMode = true;
    int64_t before = Clock().Now().ns_since_midnight;
    int level = testpc::HaltCode([] { Press(kKeyAltQ, false); });
    EXPECT_EQ(level, 1);
    EXPECT_GE(Clock().Now().ns_since_midnight - before, 1'000'000'000);
    EXPECT_EQ(wire_,
              "\x1b[0;1;37m\x1b[40m\x1b[2J\a\r\nThe Sysop is throwing you out of the door!\r\n"
              "Standby as control returns to Test Board\r\n5 4 3 2 1 Poff!");
    EXPECT_TRUE(dtr_.empty());  // the board keeps the line
}

TEST_F(HotKeysTest, CarrierLostInTheCountdownEndsWithNinetyNine) {
    on_put = [this](uint8_t c) {
        if (c == '4') SetCarrier(false);
    };
    EXPECT_EQ(testpc::HaltCode([] { Press(kKeyAltQ, false); }), 99);
    // The line drops on the 4; the space after it still goes out, but the 3 does not.
    EXPECT_EQ(wire_.substr(wire_.size() - 4), "5 4 ");
}

TEST_F(HotKeysTest, HangUpAndLockOut) {
    int level = testpc::HaltCode([] { Press(kKeyAltH, false); });
    EXPECT_EQ(level, 0);
    // Hanging up leaves the level alone; the lockout below sets it to 0. Both end with code 0 and
    // drop DTR, which is the first change recorded.
    EXPECT_EQ(Session.SecurityLevel(), 20);
    ASSERT_FALSE(dtr_.empty());
    EXPECT_EQ(dtr_.front(), 0);

    // The record is emptied so that the next check sees the lockout's own drop and not the one
    // before it.
    dtr_.clear();
    testpc::WriteFile(Path("LOCKOUT.ASC"), "Locked out.\r\n", 13);
    level = testpc::HaltCode([] { Press(kKeyAltL, false); });
    EXPECT_EQ(level, 0);
    EXPECT_EQ(Session.SecurityLevel(), 0);
    EXPECT_EQ(wire_, "Locked out.\r\n");
    ASSERT_FALSE(dtr_.empty());
    EXPECT_EQ(dtr_.front(), 0);
}

TEST_F(HotKeysTest, GarbageIsEightToTwentyTwoPrintableCodes) {
    size_t shortest = 99, longest = 0;
    // The length is random, from 8 to 22, so many runs are needed for both limits to turn up.
    for (int run = 0; run < 200; ++run) {
        wire_.clear();
        EXPECT_TRUE(Press(kKeyAltG, false));
        shortest = std::min(shortest, wire_.size());
        longest = std::max(longest, wire_.size());
        for (char c : wire_) {
            EXPECT_GE(uint8_t(c), 33);
            EXPECT_LE(uint8_t(c), 254);
        }
    }
    EXPECT_EQ(shortest, 8u);
    EXPECT_EQ(longest, 22u);
}

TEST_F(HotKeysTest, TypeFileAndClearScreens) {
    // The length is given because the text contains a zero byte, which would otherwise end it
    // after "bin".
    std::string binary("bin\0\x01\xFF|07@X1F\r\n", 15);
    testpc::WriteFile(Path("notes.txt"), binary.data(), binary.size());
    std::filesystem::create_directory(Path("adir"));
    // A missing file, a directory and an empty name send nothing to the caller, but the key still
    // counts as consumed.
    for (const char* name : {"missing.txt", "adir", ""}) {
        Keys().Type(std::string(name) + "\r");
        EXPECT_TRUE(Press(kKeyAltT, false)) << name;
        EXPECT_EQ(wire_, "") << name;
    }
    // The file was written in lower case: names are found without regard to case.
    Keys().Type("NOTES.TXT\r");
    EXPECT_TRUE(Press(kKeyAltT, false));
    EXPECT_EQ(wire_.substr(0, 5), "\r\nbin");
    EXPECT_NE(wire_.find('\xFF'), std::string::npos);

    wire_.clear();
    EXPECT_TRUE(Press(kKeyAltS, false));
    EXPECT_EQ(wire_, "\x1b[2J");
    EXPECT_EQ(Row(3), "");
}

// The sysop's changes reach the board through the drop file written back on the way out.
class HotKeysWriteBackTest : public testpc::DoorFixture {};

TEST_F(HotKeysWriteBackTest, EveryWayOutWritesTheChangesBack) {
    const struct {
        // The key that ends the door, the exit code it gives, and the security level expected in
        // the drop file.
        KeyCode end;
        int level;
        int drop_level;
    } cases[] = {{kKeyAltQ, 1, 30}, {kKeyAltH, 0, 30}, {kKeyAltL, 0, 0}};
    for (const auto& c : cases) {
        // Written afresh for each way out, since the run before has put its own changes into the
        // drop file.
        WriteBoard(testpc::SampleSession(), testpc::SampleConfig());  // level 20, 45 minutes
        Boot();
        DoorStart();
        pc::Memory& mem = pc::M().mem();
        mem.SetBda(pc::bda::kKeyFlags, 0x02);
        // Two steps of 5 raise the level from 20 to 30, and 5 + 1 minutes make 51. Insert and
        // Delete set the two flags. The key is copied inside the loop because HandleSysopKey wants
        // one it may change.
        for (KeyCode k : {kKeyPgUp, kKeyPgUp, kKeyRight, kKeyUp, kKeyIns, kKeyDel}) {
            KeyCode key = k;
            ASSERT_TRUE(HandleSysopKey(key));
        }
        // Shift is released first, so that the ending key is pressed on its own.
        mem.SetBda(pc::bda::kKeyFlags, 0x00);
        KeyCode key = c.end;
        EXPECT_EQ(testpc::HaltCode([&] { HandleSysopKey(key); }), c.level) << int(c.end);
        // The drop file is written by the exit chain, so this has to run before the file is read.
        pc::rt::RunExitChain();

        std::string bytes = testpc::ReadFile(Path("HRBDOOR.DA0"));
        // ASSERT, because the copy below fills a record of exactly this size and a longer file
        // would run past its end.
        ASSERT_EQ(bytes.size(), SessionInfo::kSize);
        SessionInfo back;
        std::copy(bytes.begin(), bytes.end(), back.bytes().begin());
        EXPECT_EQ(back.SecurityLevel(), c.drop_level) << int(c.end);
        EXPECT_TRUE(back.VipFlag());
        EXPECT_TRUE(back.KillFlag());
        // 45 and 6 minutes, less the minutes the kill sweep and the countdown took.
        EXPECT_GE(back.TimeLeft(), 50);
        EXPECT_LE(back.TimeLeft(), 51);
    }
}

}  // namespace
