/*
 * Runs the port read, write and modem-line operations against a port record with in-memory rings,
 * with no driver open. Tests put bytes in the receive ring with Receive, call one operation, then
 * check PortStatus, the bytes handed over and the ring's counts. The record and PortStatus carry
 * over from call to call, so a test that needs a fresh start calls SetUp again.
 */
#include "comm/port_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/clock.h"
#include "support/ring_port.h"

namespace {

using namespace port_status;

class PortOpsTest : public testpc::RingPortFixture {
  protected:
    static TerminatorSet Terms(std::string_view chars) {
        TerminatorSet t;
        // The cast keeps characters above 0x7F from becoming negative indexes where char is
        // signed.
        for (char c : chars) t.set(uint8_t(c));
        return t;
    }
};

TEST_F(PortOpsTest, TimedCharacterReads) {
    uint8_t c = 0;
    PortGetCharTimed(&rec_, c, 0);
    EXPECT_EQ(c, 0xFF);
    EXPECT_EQ(PortStatus, 12923);
    Receive("x");
    PortGetCharTimed(&rec_, c, 18);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(PortStatus, 0);
    Receive("abc");
    PortPeekCharTimed(&rec_, c, 3, 18);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(rec_.InCount, 3);
    // Only three bytes wait, so a peek at the fifth runs out its 2 ticks; the remainder cuts 12923
    // to its base code 2923.
    PortPeekCharTimed(&rec_, c, 5, 2);
    EXPECT_EQ(PortStatus % 10000, 2923);
    // The peeks left "abc" in the ring, and a waiting byte could satisfy the read before the abort
    // check matters.
    SetUp();
    rec_.AbortCheck = [] { return true; };
    PortGetCharTimed(&rec_, c, 100);
    EXPECT_EQ(PortStatus, 12926);
    EXPECT_EQ(c, 0xFF);
}

TEST_F(PortOpsTest, StringReads) {
    // Running out of input before max or a terminator either hands over the partial string
    // (0x0001, 12924) or leaves its 3 bytes in the ring (12922). A max of 0 sets no length limit,
    // but then a terminator is required, or the call gives 18904.
    const struct {
        uint16_t options;
        const char* input;
        uint8_t max;
        const char* terms;
        const char* got;
        uint16_t status;
        uint16_t left;
    } cases[] = {
        {0x0001, "abc", 5, "", "abc", 12924, 0}, {0x0000, "abc", 5, "", "", 12922, 3},
        {0x0000, "OK\r", 0, "\r", "OK", 0, 0},   {0x0002, "OK\r", 0, "\r", "OK\r", 0, 0},
        {0x0008, "Bug", 0, "G", "Bu", 0, 0},     {0x0008, "fOo", 0, "o", "f", 0, 1},
        {0x0000, "abcdef", 4, "", "abcd", 0, 2}, {0x0000, "", 0, "", "", 18904, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        rec_.Options = c.options;
        Receive(c.input);
        PStr s;
        PortReadString(&rec_, s, c.max, Terms(c.terms));
        EXPECT_EQ(s, c.got) << c.input;
        EXPECT_EQ(PortStatus, c.status) << c.input;
        EXPECT_EQ(rec_.InCount, c.left) << c.input;
    }
}

TEST_F(PortOpsTest, TimedStringAndWaitForString) {
    Receive("noise CONNECT 2400\r");
    static std::string echoed;
    echoed.clear();
    PortEchoHook = [](PortHandle, uint8_t c) { echoed += char(c); };
    PortWaitForString(&rec_, "CONNECT", 36);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(echoed, "noise CONNECT");
    PStr rest;
    PortGetStringTimed(&rec_, rest, 0, Terms("\r"), 36);
    EXPECT_EQ(rest, " 2400\r");  // the ports keep their terminators by default
    // The repeated start of a target is not found again after a mismatch.
    Receive("aaab");
    // The third a breaks a run of two matches, so b arrives too early to complete the target and
    // the 5 ticks run out.
    PortWaitForString(&rec_, "aab", 5);
    EXPECT_EQ(PortStatus, 12923);
    PortGetStringTimed(&rec_, rest, 0, Terms("\r"), 3);
    EXPECT_EQ(PortStatus, 12923);
}

TEST_F(PortOpsTest, Writes) {
    PortPutString(&rec_, "0123456789");
    EXPECT_EQ(Sent(), "0123456789");
    PortPutString(&rec_, "0123456789");  // 6 free, option 0x0004 set: what fits goes
    EXPECT_EQ(PortStatus, 12921);
    EXPECT_EQ(rec_.OutCount, 16);
    SetUp();
    rec_.Options = 0;
    Receive("");
    PortPutString(&rec_, std::string(17, 'x'));
    EXPECT_EQ(PortStatus, 12921);
    EXPECT_EQ(rec_.OutCount, 0);  // refused whole
    uint16_t written = 0;
    const uint8_t block[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    PortPutBlock(&rec_, block, 0, written);
    EXPECT_EQ(PortStatus, 18904);
    // A block that wraps at the ring's end goes in two copies.
    rec_.OutHead = rec_.OutTail = rec_.OutBuf + 12;
    // From offset 12 of 16, four bytes fill 12 to 15 and six go to 0 to 5, leaving the head at 6
    // and six bytes free for the next call.
    rec_.Options = port_option::kSendWhatFits;
    PortPutBlock(&rec_, block, 10, written);
    EXPECT_EQ(written, 10);
    EXPECT_EQ(out_[12], 1);
    EXPECT_EQ(out_[15], 4);
    EXPECT_EQ(out_[0], 5);
    EXPECT_EQ(rec_.OutHead, rec_.OutBuf + 6);
    PortPutBlock(&rec_, block, 10, written);
    EXPECT_EQ(written, 6);
}

TEST_F(PortOpsTest, ModemLinesAndDrain) {
    rec_.ModemStatus = 0x08;  // a carrier change seen by the interrupt side
    EXPECT_EQ(PortModemStatusDelta(&rec_, 0x00), 0xB8);
    EXPECT_EQ(rec_.ModemStatus, 0);
    EXPECT_TRUE(PortCarrier(&rec_));
    rec_.ModemControl = 0x08;
    PortSetDTR(&rec_, true);
    // Setting DTR (0x01) or RTS (0x02) must keep the other bits, here 0x08.
    EXPECT_EQ(rec_.ModemControl, 0x09);
    PortSetRTS(&rec_, true);
    EXPECT_EQ(rec_.ModemControl, 0x0B);
    PortSetDTR(&rec_, false);
    EXPECT_EQ(rec_.ModemControl, 0x0A);
    PortPutString(&rec_, "abc");
    PortDrainOut(&rec_, 3);  // nothing takes the bytes: the drain times out
    EXPECT_EQ(PortStatus, 12923);
}

TEST_F(PortOpsTest, FoldedTerminators) {
    TerminatorSet t = FoldTerminators(Terms("Az"));
    EXPECT_TRUE(t['a']);
    EXPECT_TRUE(t['Z']);
    EXPECT_FALSE(t['b']);
}

}  // namespace
