// The door's caller side over a port: output to both sides, the carrier test, the caller's
// keys and cursor sequences, hanging up.
#include <gtest/gtest.h>

#include <functional>

#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "io/display_file.h"
#include "io/key_input.h"
#include "io/output.h"
#include "support/ring_port.h"

namespace {

class RemoteTest : public testpc::RingPortFixture {
  protected:
    void SetUp() override {
        RingPortFixture::SetUp();
        Session.SetBaudRate(2400);
        StartTime = ReadClock();
        MinuteAllowance = 60;
        LocalMode = false;
        CarrierChecking = true;
        CallerPort = &rec_;
        ModemCreate(modem_, &rec_);
        modem_->guardTicks = 0;
        CallerModem = modem_;
    }
    void TearDown() override {
        ModemDestroy(modem_);
        CallerModem = nullptr;
        CallerPort = nullptr;
    }

    ModemHandle modem_ = nullptr;
};

TEST_F(RemoteTest, OutputReachesBothSides) {
    AnsiMode = true;
    SetColour(14);
    SendLine("Hello @USERNAME@");
    EXPECT_EQ(wire_, "\x1b[0;1;33mHello \r\n");
    EXPECT_EQ(testpc::Row(1), "Hello");
    EXPECT_EQ(testpc::AttrAt(1, 1), 0x0E);
}

// What every output operation puts on the line, byte for byte, with ANSI on and off: the
// cursor operations go out either way, the colour operations only with ANSI.
TEST_F(RemoteTest, TheCallersBytesOfEveryOutputOperation) {
    const struct {
        const char* what;
        std::function<void()> op;
        const char* ansi_on;
        const char* ansi_off;
    } cases[] = {
        {"GotoXY", [] { GotoXY(5, 12); }, "\x1b[12;5H", "\x1b[12;5H"},
        {"GotoXY 1 1", [] { GotoXY(1, 1); }, "\x1b[1;1H", "\x1b[1;1H"},
        {"ClearScreen", [] { ClearScreen(); }, "\x1b[2J", "\x1b[2J"},
        {"SaveCursor", [] { SaveCursor(); }, "\x1b[s", "\x1b[s"},
        {"RestoreCursor", [] { RestoreCursor(); }, "\x1b[u", "\x1b[u"},
        {"SetColour 7", [] { SetColour(7); }, "\x1b[0;37m", ""},
        {"SetColour 14", [] { SetColour(14); }, "\x1b[0;1;33m", ""},
        {"SetColour 137", [] { SetColour(137); }, "\x1b[5;1;34m", ""},
        {"SetColourPair 7 0", [] { SetColourPair(7, 0); }, "\x1b[0;37m\x1b[40m", ""},
        {"SetColourPair with bar codes off",
         [] {
             BarCodesOn = false;
             SetColourPair(15, 4);
             SendText("|07");
             BarCodesOn = true;
         },
         "\x1b[0;1;37m\x1b[41m|07", "|07"},
        {"SendLine", [] { SendLine("Hi |14there"); }, "Hi \x1b[0;1;33mthere\r\n", "Hi there\r\n"},
        {"SendNewLine", [] { SendNewLine(); }, "\r\n", "\r\n"},
    };
    for (bool ansi : {true, false}) {
        for (const auto& c : cases) {
            AnsiMode = ansi;
            wire_.clear();
            c.op();
            EXPECT_EQ(wire_, ansi ? c.ansi_on : c.ansi_off) << c.what << (ansi ? "" : ", no ANSI");
        }
    }
}

// Quiet keeps the bell off the local speaker only: the caller still gets it.
TEST_F(RemoteTest, QuietRingsTheCallerButNotTheSysop) {
    for (bool quiet : {false, true}) {
        QuietMode = quiet;
        wire_.clear();
        int64_t before = Clock().Now().ns_since_midnight;
        SendText("\a\a");
        int64_t rang = Clock().Now().ns_since_midnight - before;  // a local bell takes 250 ms
        EXPECT_EQ(wire_, "\a\a") << quiet;
        if (quiet)
            EXPECT_LT(rang, 250'000'000);
        else
            EXPECT_GE(rang, 500'000'000);
    }
    QuietMode = false;
}

// Every output operation tests the carrier before anything else: a lost caller ends the door
// with 99 and neither side sees the text.
TEST_F(RemoteTest, EveryOutputOperationTestsTheCarrierFirst) {
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"SendText", [] { SendText("hidden |07@USERNAME@"); }},
        {"SendLine", [] { SendLine("hidden |07@USERNAME@"); }},
        {"SendNewLine", [] { SendNewLine(); }},
        {"GotoXY", [] { GotoXY(1, 1); }},
        {"ClearScreen", [] { ClearScreen(); }},
    };
    for (const auto& [what, op] : ops) {
        testpc::RingPortFixture::SetUp();
        LocalMode = false;
        CarrierChecking = true;
        CallerPort = &rec_;
        CallerModem = modem_;
        SetCarrier(false);
        EXPECT_EQ(testpc::HaltCode(op), 99) << what;
        EXPECT_TRUE(wire_.empty()) << what;
        EXPECT_EQ(testpc::Row(1), "No carrier..., Exiting with error level 99.") << what;
    }
}

TEST_F(RemoteTest, LostCarrierEndsTheDoorBeforeAnythingIsShown) {
    SetCarrier(false);
    int level = testpc::HaltCode([] { SendText("never shown"); });
    EXPECT_EQ(level, 99);
    EXPECT_TRUE(wire_.empty());
    EXPECT_EQ(testpc::Row(1), "No carrier..., Exiting with error level 99.");
    testpc::RingPortFixture::SetUp();  // and in the wait
    LocalMode = false;
    CallerPort = &rec_;
    CallerModem = modem_;
    SetCarrier(false);
    level = testpc::HaltCode([] { WaitKey(); });
    EXPECT_EQ(level, 99);
}

// A display file stops where the carrier went: nothing more is sent, and the door is not
// ended by the file itself (the next output does that).
TEST_F(RemoteTest, DisplayFileStopsWhenCarrierIsLost) {
    const std::string text = "first\r\nsecond\r\n";
    testpc::WriteFile(Path("BYE.ASC"), text.data(), text.size());
    SetCarrier(false);
    EXPECT_EQ(testpc::HaltCode([] { ShowFile("BYE", true); }), -1);
    EXPECT_TRUE(wire_.empty());
    EXPECT_EQ(testpc::Row(1), "");
}

TEST_F(RemoteTest, CallerKeys) {
    const std::pair<const char*, KeyCode> cases[] = {
        {"\x1b[A", 200}, {"\x1b[a", 200}, {"\x1b[B", 208}, {"\x1b[C", 205}, {"\x1b[D", 203},
        {"\x1b[H", 199}, {"\x1b[K", 207}, {"\x1b[Z", 'Z'}, {"\x1bx", 'x'},  {"q", 'q'},
    };
    for (const auto& [bytes, code] : cases) {
        Receive(bytes);
        EXPECT_EQ(GetKey(), code) << bytes + 1;
        EXPECT_TRUE(RemoteKeyFlag);
    }
    Receive(std::string_view("\0a", 2));  // a NUL from the caller is no key
    EXPECT_EQ(GetKey(), 'a');
}

TEST_F(RemoteTest, EscAloneAfterTheWait) {
    Receive("\x1b");
    int64_t before = Clock().Now().ns_since_midnight;
    EXPECT_EQ(GetKey(), 27);
    EXPECT_GE(Clock().Now().ns_since_midnight - before, int64_t(EscapeWaitMs()) * 1'000'000);
}

// A slow line: the "[" of a cursor key comes 30 ms after the ESC, more than any count of
// polls would wait, and still makes a cursor key.
TEST_F(RemoteTest, CursorKeyFromASlowLine) {
    EXPECT_EQ(EscapeWaitMs(), 50);
    Session.SetBaudRate(300);
    EXPECT_EQ(EscapeWaitMs(), 67);
    Receive("\x1b");
    ReceiveLater(30'000'000, "[B");
    EXPECT_EQ(GetKey(), 208);
}

TEST_F(RemoteTest, HangUpDropsDtr) {
    int level = testpc::HaltCode([] { HangUpAndEnd(); });
    EXPECT_EQ(level, 0);
    EXPECT_EQ(dtr_, (std::vector<int>{0, 1}));
}

}  // namespace
