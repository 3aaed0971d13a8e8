// The speaker as a program drives it: timer channel 2 through ports 0x42 and 0x43, the gate
// and the speaker's connection through port 0x61.
#include "pc/speaker.h"

#include <gtest/gtest.h>

#include "pc/crt.h"
#include "pc/machine.h"
#include "support/test_pc.h"

namespace {

class SpeakerTest : public ::testing::Test {
  protected:
    pc::ManualClock& Clock() { return static_cast<pc::ManualClock&>(m_.clock()); }
    // Moves the clock and lets the machine look at it.
    void Wait(int64_t ns) {
        Clock().AdvanceNs(ns);
        m_.Look();
    }
    testpc::TempDir dir_;
    pc::Machine m_{testpc::HeadlessConfig()};
};

TEST_F(SpeakerTest, ToneFromTheDivisorTheModeAndTheTwoBits) {
    const struct {
        uint8_t control;
        std::vector<uint8_t> count;
        uint8_t port_b;
        unsigned hz;
    } cases[] = {
        {0xB6, {0xA9, 0x04}, 0x03, 1000},  // 1193182 / 1193
        {0xB6, {0xA9, 0x04}, 0x01, 0},     // gate open, speaker not connected
        {0xB6, {0xA9, 0x04}, 0x02, 0},     // connected, channel not gated
        {0xB6, {0x00, 0x00}, 0x03, 18},    // 0 counts as 65536
        {0xB6, {0xA9}, 0x03, 0},           // half a count: the channel waits for the rest
        {0x96, {0xFF}, 0x03, 4679},        // low byte only
        {0xA6, {0x10}, 0x03, 291},         // high byte only: 0x1000
        {0xBE, {0xA9, 0x04}, 0x03, 1000},  // mode 7 is mode 3
        {0xB4, {0xA9, 0x04}, 0x03, 0},     // a rate generator is a click, not a tone
        {0x36, {}, 0x03, 0},               // channel 0's control word leaves channel 2 stopped
    };
    for (const auto& c : cases) {
        pc::OutByte(0x61, 0x00);
        pc::OutByte(0x43, 0xB6);  // every case starts from a stopped channel 2
        pc::OutByte(0x43, c.control);
        for (uint8_t b : c.count) pc::OutByte(0x42, b);
        pc::OutByte(0x61, c.port_b);
        EXPECT_EQ(m_.SpeakerHz(), c.hz) << std::hex << int(c.control);
        EXPECT_EQ(pc::InByte(0x61) & 0x0F, c.port_b);
    }
}

TEST_F(SpeakerTest, OutputAndCounterFollowTime) {
    pc::OutByte(0x43, 0xB6);
    pc::OutByte(0x42, 0xA9);
    pc::OutByte(0x42, 0x04);                // 1193 input clocks a period, about 1 ms
    EXPECT_NE(pc::InByte(0x61) & 0x20, 0);  // gate closed: the output stays high
    pc::OutByte(0x61, 0x01);
    Wait(250'000);
    EXPECT_NE(pc::InByte(0x61) & 0x20, 0);  // first half period high
    Wait(500'000);
    EXPECT_EQ(pc::InByte(0x61) & 0x20, 0);  // second half low
    // A latched count reads low byte then high, and holds until it has been read.
    pc::OutByte(0x43, 0x80);
    Wait(100'000);
    int count = pc::InByte(0x42);
    count |= pc::InByte(0x42) << 8;
    EXPECT_GT(count, 0);
    EXPECT_LE(count, 1193);
    pc::OutByte(0x43, 0x80);
    int low = pc::InByte(0x42);
    Wait(200'000);
    int later = low | (pc::InByte(0x42) << 8);
    EXPECT_NE(later, count);
    EXPECT_EQ(m_.SpeakerHz(), 0u);  // gated but not connected
}

TEST_F(SpeakerTest, TheScreenUnitsSoundIsABurstAndOneBell) {
    pc::Crt& crt = m_.crt();
    uint64_t bursts = m_.SpeakerBursts();
    crt.Sound(200);
    EXPECT_EQ(m_.SpeakerHz(), 200u);
    EXPECT_EQ(pc::InByte(0x61) & 0x03, 0x03);
    // A new pitch right after the last is the same burst, as a sweep's notes are.
    for (unsigned hz = 2000; hz <= 2100; ++hz) {
        crt.Sound(hz);
        Wait(1'000'000);
    }
    crt.NoSound();
    EXPECT_EQ(m_.SpeakerHz(), 0u);
    EXPECT_EQ(pc::InByte(0x61) & 0x03, 0);
    EXPECT_EQ(m_.SpeakerBursts(), bursts + 1);
    crt.Sound(800);  // no silence between: still the same burst
    crt.NoSound();
    Wait(100'000'000);
    crt.Sound(800);  // after a pause: the next
    crt.NoSound();
    EXPECT_EQ(m_.SpeakerBursts(), bursts + 2);
}

}  // namespace
