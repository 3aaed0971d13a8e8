#include "io/key_input.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "door/drop_file.h"
#include "io/output.h"
#include "pc/keyboard.h"
#include "support/door_fixture.h"

namespace {

using testpc::Row;

class KeyInputTest : public testpc::DoorFixture {
  protected:
    pc::ManualClock& Clock() { return static_cast<pc::ManualClock&>(pc::M().clock()); }
    pc::Keyboard& Keys() { return pc::M().keyboard(); }
    // A door with a caller of `minutes` left, started at the clock's time.
    void StartCall(int16_t minutes, std::vector<std::string> args = {}) {
        SessionInfo s = testpc::SampleSession();
        s.SetTimeLeft(minutes);
        BoardConfig c = testpc::SampleConfig();
        c.SetTextFileDir(dir_.path() + "/");
        WriteBoard(s, c);
        Boot(std::move(args));
        DoorStart();
    }
};

TEST_F(KeyInputTest, LocalKeysBecomeKeyCodes) {
    StartCall(60);
    SysopKeysOff = true;  // the hot keys among them reach the door too
    const std::pair<uint16_t, KeyCode> cases[] = {
        {0x4800, 200}, {0x5000, 208}, {0x4B00, 203}, {0x4D00, 205}, {0x4700, 199}, {0x4F00, 207},
        {0x4900, 201}, {0x5100, 209}, {0x5200, 210}, {0x5300, 211}, {0x3B00, 187}, {0x4400, 196},
        {0x0F00, 143}, {0x1000, 144}, {0x1400, 148}, {0x1F00, 159}, {0x2200, 162}, {0x2300, 163},
        {0x2400, 164}, {0x2600, 166}, {0x2C00, 172}, {0x2E00, 174}, {0x1C0D, 13},  {0x1E61, 'a'},
        {0x011B, 27},  {0x8500, 139}, {0x0100, 1},   {0x4500, 69},  {0x8D00, 141},
    };
    for (const auto& [bios, code] : cases) {
        Keys().Press(bios);
        EXPECT_EQ(GetKey(), code) << std::hex << bios;
    }
}

TEST_F(KeyInputTest, TerminalSequencesReachTheDoor) {
    StartCall(60);
    SysopKeysOff = true;
    // One at a time: keys typed ahead are emptied away after every key, as the door means.
    const std::pair<const char*, KeyCode> cases[] = {
        {"\x1b[A", 200}, {"\x1b[B", 208}, {"\x1bOP", 187}, {"\x1bq", 144}, {"\r", 13}};
    for (const auto& [bytes, code] : cases) {
        Keys().Type(bytes);
        EXPECT_EQ(GetKey(), code) << bytes + 1;
    }
}

TEST_F(KeyInputTest, GetKeyEmptiesTheTypeAhead) {
    StartCall(60);
    Keys().Store(0x1E61);
    Keys().Store(0x3062);
    EXPECT_EQ(GetKey(), 'a');
    EXPECT_TRUE(Keys().Empty());
    EXPECT_FALSE(KeyWaiting());
}

TEST_F(KeyInputTest, MinutesLeftAcrossMidnight) {
    Boot();
    const struct {
        int start_h, start_m, minutes, now_h, now_m, left;
    } cases[] = {{22, 50, 30, 23, 15, 5},
                 {22, 50, 30, 23, 5, 15},
                 {23, 58, 10, 0, 1, 7},
                 // The ends of the range hold: no wrap to a call with all the time in the world.
                 {12, 0, -32768, 12, 1, -32768},
                 {12, 0, -32767, 13, 0, -32768},
                 {12, 0, 32767, 12, 0, 32767}};
    for (const auto& c : cases) {
        StartTime = {uint16_t(c.start_h), uint16_t(c.start_m), 0, 0};
        MinuteAllowance = int16_t(c.minutes);
        Clock().Set(2026, 12, 21, c.now_h, c.now_m, 30);
        EXPECT_EQ(MinutesLeft(), c.left);
    }
}

TEST_F(KeyInputTest, InactivityWarningThenTimeout) {
    testpc::WriteFile(Path("TIMEOUT.ASC"), "Too slow!\r\n", 11);
    StartCall(60);
    SendText("\r\n\r\n\r\nPrompt: ");
    Clock().SetIdleStepTicks(18);  // about a second each time the door idles
    testing::internal::CaptureStderr();
    int level = testpc::HaltCode([] { WaitKey(); });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(level, 0);
    EXPECT_NE(log.find(": no key for 180 seconds: the TIMEOUT screen, then hung up (level 0)\n"),
              std::string::npos)
        << log;
    // The warning went on the line above the cursor, from its column.
    EXPECT_EQ(Row(3), "        Warning: Inactivity timeout in 60 sec.");
    EXPECT_EQ(Row(4), "Prompt: Too slow!");
    EXPECT_EQ(Row(6).rfind("ZEPHOR: Inactivity occured at 12:03:0", 0), 0u) << Row(6);
    EXPECT_NE(Row(6).find(" on Monday December 21, 2026."), std::string::npos) << Row(6);
}

// The warning's edge: a key at 119 seconds finds none, one at 120 seconds finds it shown (the
// seconds are the timer's, rounded from ticks, so the edge lies half a second early).
TEST_F(KeyInputTest, InactivityWarningAtItsEdge) {
    const struct {
        int64_t key_after_ms;
        bool warned;
    } cases[] = {{119'000, false}, {120'000, true}};
    for (const auto& c : cases) {
        StartCall(60);
        SendText("\r\n\r\n\r\nPrompt: ");
        Clock().SetIdleStepTicks(1);
        Keys().Pause(c.key_after_ms * 1'000'000);
        Keys().Press(0x1E61);
        EXPECT_EQ(WaitKey(), 'a') << c.key_after_ms;
        EXPECT_EQ(InactivityWarned, c.warned) << c.key_after_ms;
        EXPECT_EQ(Row(3), c.warned ? "        Warning: Inactivity timeout in 60 sec." : "")
            << c.key_after_ms;
    }
}

TEST_F(KeyInputTest, AKeyRestartsNothingButEndsTheWait) {
    StartCall(60);
    Clock().SetIdleStepTicks(18);
    Keys().Pause(100'000'000'000);  // 100 s, below the warning
    Keys().Press(0x1E61);
    EXPECT_EQ(WaitKey(), 'a');
    EXPECT_FALSE(InactivityWarned);
}

TEST_F(KeyInputTest, TwoMinuteWarningOnceThenTheEnd) {
    StartCall(3);
    InactivityWarning = 900;  // a door may set longer limits; here only the time counts
    InactivityLimit = 1000;
    SendText("\r\n\r\n");
    Clock().SetIdleStepTicks(18);
    int level = testpc::HaltCode([] { WaitKey(); });
    EXPECT_EQ(level, 0);
    EXPECT_EQ(Row(2), "Warning: Less then 2 minutes remaining for this call.");
    EXPECT_EQ(Row(4), "Your time limit has expired, please call back tomorrow.");
    EXPECT_TRUE(TwoMinuteWarned);
}

// A call the board gave less than no time, found by the door only once the minute has turned
// (as when it starts in a minute's last moment): it has still none left, not 32767 minutes,
// and that is what goes back.
TEST_F(KeyInputTest, NegativeTimeLeftStaysExpiredAcrossAMinute) {
    const struct { int16_t minutes, written; } cases[] = {{-32768, -32768}, {-5, -6}};
    for (const auto& c : cases) {
        StartCall(c.minutes);  // at 12:00:00
        Clock().Set(2026, 12, 21, 12, 1, 0);
        EXPECT_EQ(testpc::HaltCode([] { WaitKey(); }), 0) << c.minutes;
        EXPECT_EQ(Row(2), "Your time limit has expired, please call back tomorrow.") << c.minutes;
        pc::rt::RunExitChain();
        SessionInfo back;
        std::string drop = testpc::ReadFile(Path("HRBDOOR.DA0"));
        ASSERT_EQ(drop.size(), SessionInfo::kSize);
        std::copy(drop.begin(), drop.end(), back.bytes().begin());
        EXPECT_EQ(back.TimeLeft(), c.written) << c.minutes;
    }
}

TEST_F(KeyInputTest, NoTimeLeftEndsAtOnce) {
    for (int16_t minutes : {0, -5}) {
        StartCall(minutes);
        int level = testpc::HaltCode([] { WaitKey(); });
        EXPECT_EQ(level, 0) << minutes;
        EXPECT_EQ(Row(2), "Your time limit has expired, please call back tomorrow.") << minutes;
    }
}

TEST_F(KeyInputTest, TimeSwitchTurnsTheLimitOff) {
    StartCall(1, {"-T"});
    Clock().SetIdleStepTicks(18);
    int level = testpc::HaltCode([] { WaitKey(); });
    EXPECT_EQ(level, 0);
    EXPECT_FALSE(TwoMinuteWarned);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(Row(r).find("time limit"), std::string::npos);
    EXPECT_NE(testpc::Row(3).find("Inactivity occured"), std::string::npos) << Row(3);
}

}  // namespace
