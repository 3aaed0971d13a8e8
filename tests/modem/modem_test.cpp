#include "modem/modem.h"

#include <gtest/gtest.h>

#include <string>

#include "comm/port_ops.h"
#include "support/ring_port.h"

namespace {

using namespace port_status;

// A Hayes modem on the other end: it answers every command line (at its CR) with the reply
// the test gives it, optionally echoing the command first.
class ModemTest : public testpc::RingPortFixture {
  protected:
    void SetUp() override {
        RingPortFixture::SetUp();
        ModemCreate(modem_, &rec_);
        ASSERT_NE(modem_, nullptr);
        modem_->guardTicks = 0;
    }
    void TearDown() override { ModemDestroy(modem_); }
    void Answer(std::string reply, bool echo = false) {
        static std::string line, answer;
        static bool echoing;
        static RingPortFixture* self;
        line.clear();
        answer = std::move(reply);
        echoing = echo;
        self = this;
        on_put = [](uint8_t c) {
            line += char(c);
            if (c != '\r') return;
            auto* me = static_cast<ModemTest*>(self);
            if (echoing) me->Receive(line);
            me->Receive(answer);
            me->rec_.OutCount = 0;  // the modem has taken the command
            me->rec_.OutHead = me->rec_.OutTail = me->rec_.OutBuf;
            line.clear();
        };
    }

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
    Answer("\r\nOK\r\n");
    int64_t before = Clock().Now().ns_since_midnight;
    ModemCommand(modem_, 7, 0);
    EXPECT_EQ(wire_, "ATH0\r");
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(modem_->resultText, "OK");
    EXPECT_GE(Clock().Now().ns_since_midnight - before, 5 * 10'000'000);  // 10 ms a character
    wire_.clear();
    Answer("\r\nOK\r\n");
    ModemCommand(modem_, 19, 1);
    EXPECT_EQ(wire_, "AT&C1\r");
    wire_.clear();
    modem_->waitResult = false;
    ModemCommand(modem_, 2, -1);
    EXPECT_EQ(wire_, "A/");  // bare: no prefix, no CR
    ModemCommand(modem_, 18, -1);
    EXPECT_EQ(PortStatus, 12931);
}

TEST_F(ModemTest, Replies) {
    const struct {
        const char* reply;
        bool echo;
        uint16_t status;
        int32_t speed;
        int16_t code;
    } cases[] = {
        {"\r\nOK\r\n", true, 0, 0, -1},
        {"\r\n\r\nCONNECT 2400/ARQ\r\n", false, ModemConnect, 2400, -1},
        {"\r\nCONNECT\r\n", false, ModemConnect, 0, -1},
        {"\r\nconnect 1200\r\n", false, ModemConnect, 1200, -1},
        {"\r\nCONNECT 14400 V42BIS\r\n", false, ModemConnect, 0, -1},
        {"\r\nNO DIALTONE\r\n", false, 19944, 0, -1},
        {"\r\nBUSY\r\n", false, 19945, 0, -1},
        {"\r\nVOICE\r\n", false, ModemUnknown, 0, -1},
        {"\r\nRING\r\n", false, ModemRing, 0, -1},
        {"5\r", false, ModemConnect, 1200, 5},
        {"10\r", false, ModemConnect, 2400, 10},
        {"9\r", false, ModemUnknown, 0, 9},
        {"42\r", false, ModemUnknown, 0, 42},
        {"3\r", false, 19943, 0, 3},
        {"?\r", false, 19940, 0, -1},
    };
    for (const auto& c : cases) {
        TearDown();  // a fresh modem and port for every reply
        SetUp();
        Answer(c.reply, c.echo);
        ModemCommand(modem_, 14, 1);
        EXPECT_EQ(PortStatus, c.status) << c.reply;
        EXPECT_EQ(modem_->connectSpeed, c.speed) << c.reply;
        EXPECT_EQ(modem_->resultCode, c.code) << c.reply;
    }
}

TEST_F(ModemTest, SilenceTimesOut) {
    modem_->shortTimeout = 5;
    ModemCommand(modem_, 14, 1);
    EXPECT_EQ(PortStatus % 10000, 2923);
    EXPECT_EQ(modem_->resultCode, -1);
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

TEST_F(ModemTest, HangUpByDtrAndByEscape) {
    modem_->connectSpeed = 2400;
    static ModemTest* self;
    self = this;
    uint32_t t0 = uint32_t(TickCount());
    ModemHangUp(modem_, 0, true);
    EXPECT_EQ(dtr_, (std::vector<int>{0, 1}));
    EXPECT_GE(uint32_t(TickCount()) - t0, 8u);
    EXPECT_EQ(modem_->connectSpeed, 0);
    EXPECT_TRUE(wire_.empty());
    Answer("\r\nOK\r\n");
    static bool escaped;
    escaped = false;
    auto line_answer = on_put;
    on_put = [line_answer](uint8_t c) {
        static int plus = 0;
        plus = c == '+' ? plus + 1 : 0;
        if (plus == 3 && !escaped) {
            escaped = true;
            self->Receive("+++\r\nOK\r\n");
            return;
        }
        line_answer(c);
    };
    modem_->guardTicks = 2;
    ModemHangUp(modem_, 0, false);
    EXPECT_EQ(wire_, "+++ATH0\r");
    EXPECT_EQ(PortStatus, 0);
}

}  // namespace
