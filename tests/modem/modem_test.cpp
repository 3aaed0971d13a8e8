// The modem layer over the whole port stack: the UART driver on COM1, the PC's UART, and an
// in-memory line with a scripted Hayes modem on its far end.
#include "modem/modem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/port_ops.h"
#include "comm/timer.h"
#include "comm/uart_driver.h"
#include "door/units.h"
#include "pc/clock.h"
#include "pc/host/memory_line.h"
#include "support/hayes_modem.h"
#include "support/test_pc.h"

namespace {

using namespace port_status;

constexpr int64_t kTickNs = 54'925'494;  // one BIOS tick
constexpr int64_t kSecondNs = 1'000'000'000;

class ModemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pair = pc::host::MakeMemoryLinePair({});
        peer_ = std::make_unique<pc::host::MemoryLinePeer>(pair.peer);
        hayes_ = std::make_unique<testpc::HayesModem>(pair.peer);
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.com_lines[1] = std::make_unique<testpc::ServicedLine>(std::move(pair.line), [this] {
            if (live_) hayes_->Turn(Now());
        });
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
        live_ = true;
        Clock().SetIdleStepTicks(1);  // every wait moves the clock
        PortOpen(port_, 0, 1024, 256);
        ASSERT_EQ(PortStatus, 0);
        PortSetLine(port_, 2400, 0, 8, 1);
        SetFifo(port_->Base, true, 8);  // as the door leaves the caller's port
        PortSetModemControl(port_, true, true);
        DelayTicks(1);
        hayes_->dtr_low_ns.clear();  // the port's opening
        ModemCreate(modem_, port_);
        ASSERT_EQ(PortStatus, 0);
        ASSERT_NE(modem_, nullptr);
    }
    void TearDown() override {
        ModemDestroy(modem_);
        PortClose(port_);
        live_ = false;
    }
    pc::ManualClock& Clock() { return static_cast<pc::ManualClock&>(pc::M().clock()); }
    int64_t Now() { return Clock().Now().ns_since_midnight; }
    // Places a call; the modem is then online at 2400.
    void Dial() {
        ModemCommand(modem_, 4, 1234);
        ASSERT_EQ(PortStatus, ModemConnect);
        ASSERT_TRUE(hayes_->Online());
    }
    // A fresh record, as if the door had just started.
    void Recreate() {
        ModemDestroy(modem_);
        ModemCreate(modem_, port_);
    }

    testpc::TempDir dir_;
    std::unique_ptr<pc::host::MemoryLinePeer> peer_;
    std::unique_ptr<testpc::HayesModem> hayes_;
    bool live_ = false;
    std::unique_ptr<pc::Machine> machine_;
    PortHandle port_ = nullptr;
    ModemHandle modem_ = nullptr;
};

TEST_F(ModemTest, TablesHoldTheirExactBytes) {
    EXPECT_EQ(HayesCommands[0], 3);  // "A": length 3, flags 7, 'A', code 1
    EXPECT_EQ(HayesCommands[1], 0x07);
    EXPECT_EQ(HayesCommands[2], 'A');
    EXPECT_EQ(HayesCommands[3], 1);
    EXPECT_EQ(HayesCommands[85], 0);  // the end, the rest of the room zero
    EXPECT_EQ(HayesResponses[0], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&HayesResponses[1]), 7), "CONNECT");
    EXPECT_EQ(HayesResponses[8], 1);
    const uint8_t code5[] = {5, 0x00, 0x08, 1};
    EXPECT_EQ(0, memcmp(&HayesCodes[20], code5, 4));
    EXPECT_EQ(HayesCodes[44], 255);
    EXPECT_EQ(HayesCodes[48], 0);
}

TEST_F(ModemTest, CommandsGoOutFramedAndPaced) {
    EXPECT_TRUE(hayes_->heard.empty());  // creating the record sends nothing
    const struct {
        uint8_t code;
        int16_t argument;
        const char* line;
    } cases[] = {
        {7, 0, "ATH0\r"},  {19, 1, "AT&C1\r"}, {15, 4, "ATX4\r"},
        {17, -1, "ATT\r"}, {11, 7, "ATS7\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        hayes_->heard.clear();
        hayes_->heard_at.clear();
        int64_t start = Now();
        ModemCommand(modem_, c.code, c.argument);
        EXPECT_EQ(PortStatus, 0);
        EXPECT_EQ(modem_->resultText, "OK");
        ASSERT_EQ(hayes_->heard, c.line);
        // The quiet time first, then 10 ms before every character.
        EXPECT_GE(hayes_->heard_at[0] - start, 2 * kTickNs);
        for (size_t i = 1; i < hayes_->heard_at.size(); ++i)
            EXPECT_GE(hayes_->heard_at[i] - hayes_->heard_at[i - 1], 10'000'000) << i;
    }

    // Bare commands: no prefix, no CR.
    modem_->waitResult = false;
    hayes_->heard.clear();
    ModemCommand(modem_, 2, -1);
    ModemCommand(modem_, 21, -1);
    DelayTicks(1);
    EXPECT_EQ(hayes_->heard, "A/+++");
    EXPECT_EQ(hayes_->lines.back(), "A/");  // the modem took it as a repeat

    // The terminator goes on only where the text has no CR of its own.
    hayes_->heard.clear();
    modem_->commandFlags = 2;
    ModemSendString(modem_, "ATZ\r");
    ModemSendString(modem_, "ATZ");
    DelayTicks(1);
    EXPECT_EQ(hayes_->heard, "ATZ\rATZ\r");

    hayes_->heard.clear();
    ModemCommand(modem_, 18, -1);  // there is no command 18
    EXPECT_EQ(PortStatus, 12931);
    DelayTicks(1);
    EXPECT_TRUE(hayes_->heard.empty());
}

TEST_F(ModemTest, RepliesInEachForm) {
    const std::string long_reply = "\r\n" + std::string(30, 'X') + " BUSY\r\n";
    const struct {
        bool echo, verbose;
        const char* command;
        const char* reply;  // null: the modem's own
        uint16_t status;
        int32_t speed;
        int16_t code;
        const char* text;
        bool reliable;
    } cases[] = {
        {true, true, "ATH0\r", nullptr, 0, 0, -1, "OK", false},
        {false, true, "ATH0\r", nullptr, 0, 0, -1, "OK", false},
        {true, false, "ATH0\r", nullptr, 0, 0, 0, "", false},
        {false, false, "ATH0\r", nullptr, 0, 0, 0, "", false},
        {true, true, "ATY\r", nullptr, 19950, 0, -1, "ERROR", false},
        {false, false, "ATY\r", nullptr, 19950, 0, 4, "", false},
        {true, true, "ATD1234\r", nullptr, ModemConnect, 2400, -1, "CONNECT 2400", false},
        {true, false, "ATD1234\r", nullptr, ModemConnect, 2400, 10, "", false},
        {true, true, "ATX4\r", "\r\nCONNECT 28800\r\n", ModemConnect, 28800, -1, "CONNECT 28800",
         false},
        // An empty line before the reply is skipped.
        {false, true, "ATX4\r", "\r\n\r\nCONNECT 2400/ARQ\r\n", ModemConnect, 2400, -1,
         "CONNECT 2400/ARQ", true},
        {true, true, "ATX4\r", "\r\nCONNECT\r\n", ModemConnect, 0, -1, "CONNECT", false},
        {false, true, "ATX4\r", "\r\nconnect 1200\r\n", ModemConnect, 1200, -1, "connect 1200",
         false},
        // The text after the speed is not cut off, so the speed is not a number.
        {true, true, "ATX4\r", "\r\nCONNECT 14400 V42BIS\r\n", ModemConnect, 0, -1,
         "CONNECT 14400 V42BIS", false},
        {true, true, "ATX4\r", "\r\nNO DIALTONE\r\n", 19944, 0, -1, "NO DIALTONE", false},
        {false, true, "ATX4\r", "\r\nBUSY\r\n", 19945, 0, -1, "BUSY", false},
        {true, true, "ATX4\r", "\r\nNO CARRIER\r\n", 19943, 0, -1, "NO CARRIER", false},
        {true, true, "ATX4\r", "\r\nNO ANSWER\r\n", 19947, 0, -1, "NO ANSWER", false},
        {true, true, "ATX4\r", "\r\nVOICE\r\n", ModemUnknown, 0, -1, "VOICE", false},
        {false, true, "ATX4\r", "\r\nRING\r\n", ModemRing, 0, -1, "RING", false},
        // Matched on its first 30 characters only.
        {true, true, "ATX4\r", long_reply.c_str(), ModemUnknown, 0, -1,
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", false},
        {true, false, "ATX4\r", "5\r", ModemConnect, 1200, 5, "", false},
        {false, false, "ATX4\r", "10\r", ModemConnect, 2400, 10, "", false},
        {true, false, "ATX4\r", "1\r", ModemConnect, 0, 1, "", false},
        {false, false, "ATX4\r", "3\r", 19943, 0, 3, "", false},
        {true, false, "ATX4\r", "9\r", ModemUnknown, 0, 9, "", false},     // VOICE: no status
        {false, false, "ATX4\r", "42\r", ModemUnknown, 0, 42, "", false},  // not in the table
        {false, false, "ATX4\r", "1x\r", 19940, 0, -1, "", false},
        {true, true, "ATX4\r", "?\r", 19940, 0, -1, "", false},  // what is left is flushed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.reply ? c.reply : "") + (c.echo ? " echo" : "") +
                     (c.verbose ? " verbose" : " numeric"));
        Recreate();
        modem_->reliableMarker = "ARQ";
        hayes_->echo = c.echo;
        hayes_->verbose = c.verbose;
        if (c.reply) hayes_->replies.push_back(c.reply);
        ModemSendCommand(modem_, c.command);
        EXPECT_EQ(PortStatus, c.status);
        EXPECT_EQ(modem_->connectSpeed, c.speed);
        EXPECT_EQ(modem_->resultCode, c.code);
        EXPECT_EQ(modem_->resultText, c.text);
        EXPECT_EQ(modem_->reliable, c.reliable);
        EXPECT_EQ(PortInUsed(port_), 0);  // the whole reply was taken
        if (hayes_->Connected()) ModemHangUp(modem_, 0, true);
    }
}

TEST_F(ModemTest, FollowsTheModemAsItsSettingsChange) {
    // The reply to E and V comes in the form the command asked for, and the echo of E0 still
    // comes because echo was on while it was typed.
    const struct {
        uint8_t code;
        int16_t argument;
        const char* heard;
        bool verbose;
        int16_t result_code;
        const char* text;
    } steps[] = {
        {14, 0, "ATV0\r", false, 0, ""},  {5, 0, "ATE0\r", false, 0, ""},
        {7, 0, "ATH0\r", false, 0, ""},   {14, 1, "ATV1\r", true, -1, "OK"},
        {5, 1, "ATE1\r", true, -1, "OK"}, {7, 0, "ATH0\r", true, -1, "OK"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.heard);
        hayes_->heard.clear();
        ModemCommand(modem_, s.code, s.argument);
        EXPECT_EQ(PortStatus, 0);
        EXPECT_EQ(hayes_->heard, s.heard);
        EXPECT_EQ(modem_->verbose, s.verbose);
        EXPECT_EQ(modem_->resultCode, s.result_code);
        EXPECT_EQ(modem_->resultText, s.text);
        EXPECT_EQ(PortInUsed(port_), 0);
    }
    EXPECT_TRUE(hayes_->echo);
    EXPECT_TRUE(hayes_->verbose);
}

TEST_F(ModemTest, WaitsAsLongAsTheCommandNeeds) {
    // A dial and an answer wait the long time for their reply, other commands the short one;
    // a reply that does not come leaves the result empty.
    const struct {
        const char* what;
        uint8_t code;
        int16_t argument;
        bool mute;
        int64_t connect_delay_ns;
        uint16_t status;
        int64_t at_least_ns, at_most_ns;
    } cases[] = {
        {"silent after H", 7, 0, true, 0, 12923, 182 * kTickNs, 192 * kTickNs},
        {"silent after D", 4, 1234, true, 0, 12923, 1092 * kTickNs, 1102 * kTickNs},
        {"silent after A", 1, -1, true, 0, 12923, 1092 * kTickNs, 1102 * kTickNs},
        {"D connects after 30 s", 4, 1234, false, 30 * kSecondNs, ModemConnect, 30 * kSecondNs,
         31 * kSecondNs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hayes_->mute = c.mute;
        hayes_->connect_delay_ns = c.connect_delay_ns;
        modem_->resultText = "OK";
        modem_->resultCode = 0;
        int64_t start = Now();
        ModemCommand(modem_, c.code, c.argument);
        int64_t took = Now() - start;
        EXPECT_EQ(PortStatus, c.status);
        EXPECT_GE(took, c.at_least_ns);
        EXPECT_LE(took, c.at_most_ns);
        if (c.status != ModemConnect) {
            EXPECT_EQ(modem_->resultText, "");
            EXPECT_EQ(modem_->resultCode, -1);
        }
        if (hayes_->Connected()) ModemHangUp(modem_, 0, true);
    }
}

TEST_F(ModemTest, AbortedQuietTimeSendsNothing) {
    Dial();
    std::string heard = hayes_->heard;
    PortSetAbortCheck(port_, [] { return true; });
    ModemCommand(modem_, 7, 0);
    EXPECT_EQ(PortStatus, 12926);
    DelayTicks(1);
    EXPECT_EQ(hayes_->heard, heard);
    EXPECT_TRUE(hayes_->to_far_end.empty());
    // The escape still goes out bare: the flags of the command that never went do not carry
    // over to it, and a CR after the "+++" would spoil it.
    PortSetAbortCheck(port_, nullptr);
    ModemHangUp(modem_, 0, false);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(hayes_->to_far_end, "+++");
    EXPECT_FALSE(hayes_->Connected());
}

TEST_F(ModemTest, ReadsARingNobodyAskedFor) {
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "numeric");
        hayes_->verbose = verbose;
        hayes_->Unsolicited(2);
        PStr text;
        int32_t number = 0;
        ModemReadResponse(modem_, text, number, 18);
        EXPECT_EQ(PortStatus, 0);
        EXPECT_EQ(text, verbose ? "RING" : "2");
        EXPECT_EQ(number, verbose ? -1 : 2);
        EXPECT_EQ(modem_->verbose, verbose);
        hayes_->Unsolicited(2);
        ModemReadResult(modem_, 18);
        EXPECT_EQ(PortStatus, ModemRing);
    }
}

TEST_F(ModemTest, EscapeReturnsToCommandMode) {
    const struct {
        const char* what;
        bool online, far_echo;
        int64_t guard_ns;
        uint16_t status;
        const char* text;
        bool escaped;
    } cases[] = {
        {"the far end echoes the escape", true, true, kSecondNs, 0, "OK", true},
        // The door waits for the "+++" to come back and takes the OK on the way.
        {"the far end is silent", true, false, kSecondNs, 12923, "", true},
        {"a guard time longer than the door's quiet", true, true, 5 * kSecondNs / 2, 12923, "",
         false},
        // The modem echoes the "+++" as any other characters and has nothing to answer.
        {"already in command mode", false, false, kSecondNs, 12923, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hayes_->far_echo = c.far_echo;
        hayes_->guard_ns = c.guard_ns;
        hayes_->to_far_end.clear();
        if (c.online) {
            Dial();
            PortPutString(port_, "bye");
        }
        int escapes = hayes_->escapes;
        ModemEscape(modem_);
        DelayTicks(1);
        EXPECT_EQ(PortStatus, c.status);
        EXPECT_EQ(modem_->resultText, c.text);
        EXPECT_TRUE(modem_->waitResult);
        EXPECT_EQ(hayes_->escapes - escapes, c.escaped ? 1 : 0);
        EXPECT_EQ(hayes_->Online(), c.online && !c.escaped);
        EXPECT_EQ(hayes_->Connected(), c.online);  // the call stays up
        if (c.online) {
            EXPECT_EQ(hayes_->to_far_end, "bye+++");
        }
        if (hayes_->Connected()) ModemHangUp(modem_, 0, true);
    }
}

TEST_F(ModemTest, HangUpByDtrAndByEscape) {
    Dial();
    EXPECT_EQ(modem_->connectSpeed, 2400);
    std::string heard = hayes_->heard;
    ModemHangUp(modem_, 0, true);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(modem_->connectSpeed, 0);
    ASSERT_EQ(hayes_->dtr_low_ns.size(), 1u);
    EXPECT_GE(hayes_->dtr_low_ns[0], 8 * kTickNs);
    EXPECT_LT(hayes_->dtr_low_ns[0], 10 * kTickNs);
    EXPECT_TRUE(peer_->Dtr());
    EXPECT_FALSE(hayes_->Connected());
    EXPECT_EQ(hayes_->heard, heard);  // nothing sent
    EXPECT_TRUE(hayes_->to_far_end.empty());
    DelayTicks(1);
    EXPECT_FALSE(PortCarrier(port_));

    // By escape and H, with and without the argument; the caller's end echoes nothing.
    for (int16_t argument : {0, -1}) {
        SCOPED_TRACE(argument);
        Dial();
        hayes_->lines.clear();
        hayes_->to_far_end.clear();
        ModemHangUp(modem_, argument, false);
        EXPECT_EQ(PortStatus, 0);
        EXPECT_EQ(modem_->resultText, "OK");
        EXPECT_EQ(modem_->connectSpeed, 0);
        EXPECT_EQ(hayes_->to_far_end, "+++");
        EXPECT_EQ(hayes_->lines, std::vector<std::string>{argument < 0 ? "ATH" : "ATH0"});
        EXPECT_FALSE(hayes_->Connected());
        DelayTicks(1);
        EXPECT_FALSE(PortCarrier(port_));
    }
}

TEST_F(ModemTest, MatchingAndSpeeds) {
    EXPECT_EQ(MatchResponse(modem_, "NO DIALTONE"), 6);
    EXPECT_EQ(MatchResponse(modem_, "CONNECT 2400/ARQ"), 1);
    EXPECT_EQ(MatchResponse(modem_, "NO CARRIER"), 3);  // not the shorter texts inside it
    EXPECT_EQ(MatchResponse(modem_, "HELLO"), -1);
    EXPECT_EQ(ParseConnectSpeed(modem_, "CONNECT 2400/REL"), 2400);
    EXPECT_EQ(ParseConnectSpeed(modem_, "CONNECT 9600"), 9600);
    EXPECT_EQ(SpeedFromBits(0x200), 14400);
    EXPECT_EQ(SpeedFromBits(0x006), 0);
    EXPECT_EQ(TrimBlanks("\r\n  OK \t\r"), "OK");
}

}  // namespace
