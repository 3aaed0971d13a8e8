// The UART driver against the PC's UART models and interrupt controllers, with an in-memory
// line as the caller's end.
#include "comm/uart_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/port_ops.h"
#include "door/units.h"
#include "pc/host/memory_line.h"
#include "support/door_fixture.h"

namespace {

using namespace port_status;

class UartDriverTest : public ::testing::Test {
  protected:
    // A machine with a UART of this type on each of the given COM numbers.
    void Boot(pc::UartType type = pc::UartType::k16550A, std::vector<int> coms = {1}) {
        machine_.reset();
        peers_.clear();
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.uart_type = type;
        for (int n : coms) {
            auto pair = pc::host::MakeMemoryLinePair({});
            c.com_lines[n] = std::move(pair.line);
            peers_.emplace(n, pair.peer);
        }
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
    }
    pc::host::MemoryLinePeer& Peer(int com = 1) { return peers_.at(com); }
    // The time slice goes back to the PC, which moves the line's bytes and delivers the
    // UART's interrupts.
    static void Pump(int passes = 4) {
        for (int i = 0; i < passes; ++i) {
            pc::Registers r;
            r.ax = 0x1680;
            pc::Intr(0x2F, r);
        }
    }
    std::string Read(PortHandle p) {
        std::string s;
        while (PortCharReady(p)) {
            uint8_t c = 0;
            PortGetChar(p, c);
            s += char(c);
        }
        return s;
    }

    testpc::TempDir dir_;
    std::unique_ptr<pc::Machine> machine_;
    std::map<int, pc::host::MemoryLinePeer> peers_;
};

TEST_F(UartDriverTest, DetectsEachType) {
    const std::pair<pc::UartType, UartType> cases[] = {{pc::UartType::k8250, 1},
                                                       {pc::UartType::k16450, 2},
                                                       {pc::UartType::k16550, 3},
                                                       {pc::UartType::k16550A, 4}};
    for (const auto& [model, detected] : cases) {
        Boot(model);
        EXPECT_TRUE(UartPresent(0x3F8));
        EXPECT_EQ(DetectUart(0x3F8, true), detected) << UartTypeNames[detected];
        EXPECT_FALSE(UartPresent(0x2F8));  // nothing wired to COM2
        EXPECT_EQ(DetectUart(0x2F8, true), 0);
    }
    SetFifo(0x3F8, true, 8);
    EXPECT_TRUE(FifoEnabled(0x3F8));
    SetFifo(0x3F8, false, 0);
    EXPECT_FALSE(FifoEnabled(0x3F8));
}

TEST_F(UartDriverTest, OpenSendReceiveClose) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 5000, 5000);
    ASSERT_EQ(PortStatus, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->RegistrySlot, 1);
    EXPECT_TRUE(PortCarrier(p));
    PortPutString(p, "hello, caller");
    Pump();
    EXPECT_EQ(Peer().Take(), "hello, caller");
    Peer().Send("keys");
    Pump();
    EXPECT_EQ(Read(p), "keys");
    Peer().SetCarrier(false);
    Pump();
    EXPECT_FALSE(PortCarrier(p));
    PortClose(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(PortRegistry[1], nullptr);
    PortOpen(p, 1, 5000, 5000);
    EXPECT_EQ(PortStatus, kNoUart);
    PortOpen(p, 0, 9, 5000);
    EXPECT_EQ(PortStatus, kBadSize);
    PortOpen(p, 8, 5000, 5000);
    EXPECT_EQ(PortStatus, kBadArgument);
}

// A port let go (for a child program) keeps what its ring holds; the UART sends what it
// already had, and the rest goes when the port is taken back.
TEST_F(UartDriverTest, WhatTheRingHeldGoesOutWhenThePortIsActiveAgain) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 5000, 5000);
    ASSERT_EQ(PortStatus, 0);
    bool was = pc::DisableInterrupts();
    PortPutString(p, "left behind");
    PortDeactivate(p, false);
    pc::RestoreInterrupts(was);
    Pump();
    EXPECT_EQ(Peer().Take(), "l");
    EXPECT_EQ(PortOutUsed(p), 10);
    PortActivate(p, false);
    Pump();
    EXPECT_EQ(Peer().Take(), "eft behind");
    PortClose(p);
}

// A flush of the output whose look at IIR takes the transmitter's empty interrupt with it
// (THR's byte moved on before the handler ran) leaves the transmitter ready: what is put
// next goes out without waiting for some other interrupt of the port.
TEST_F(UartDriverTest, OutputPutAfterAFlushGoesOut) {
    for (pc::UartType type : {pc::UartType::k16450, pc::UartType::k16550A}) {
        Boot(type);
        PortHandle p = nullptr;
        PortOpen(p, 0, 5000, 5000);
        ASSERT_EQ(PortStatus, 0);
        bool was = pc::DisableInterrupts();
        PortPutString(p, "dropped");
        PortFlushOut(p);
        pc::RestoreInterrupts(was);
        Pump();
        Peer().Take();
        PortPutString(p, "sent after the flush");
        Pump();
        EXPECT_EQ(Peer().Take(), "sent after the flush") << int(type);
        EXPECT_EQ(PortOutUsed(p), 0) << int(type);
        PortClose(p);
    }
}

TEST_F(UartDriverTest, NinthOpenHasNoSlot) {
    Boot(pc::UartType::k16550A, {1, 2, 3, 4, 5, 6, 7, 8});
    Com34Mode = 1;  // the AT addresses for COM3 and COM4
    PortHandle ports[9] = {};
    for (uint8_t n = 0; n < 8; ++n) {
        PortOpen(ports[n], n, 100, 100);
        EXPECT_EQ(PortStatus, 0) << int(n);
    }
    PortOpen(ports[8], 0, 100, 100);
    EXPECT_EQ(PortStatus, kNoSlot);
    for (PortHandle& p : ports) PortClose(p);
}

TEST_F(UartDriverTest, LineSettings) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 100, 100);
    const std::pair<int32_t, uint16_t> cases[] = {{9, 18903},  {115201, 18903}, {7, 18903},
                                                  {115200, 0}, {10, 0},         {2400, 0}};
    for (const auto& [baud, status] : cases) {
        PortSetLine(p, baud, 2, 7, 1);
        EXPECT_EQ(PortStatus, status) << baud;
        if (status) continue;
        int32_t b = 0;
        uint8_t parity = 0, data = 0, stop = 0;
        PortGetLine(p, b, parity, data, stop, true);
        EXPECT_EQ(b, baud);
        EXPECT_EQ(parity, 2);
        EXPECT_EQ(data, 7);
        EXPECT_EQ(Peer().Settings().baud, uint32_t(baud));
    }
    PortClose(p);
}

TEST_F(UartDriverTest, FullReceiveRingReportsOnce) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 10, 100);
    Peer().Send("0123456789abcdef");
    Pump(8);
    uint8_t c = 0;
    PortGetChar(p, c);
    EXPECT_EQ(c, '0');
    EXPECT_EQ(PortStatus, 12921);
    PortGetChar(p, c);
    EXPECT_EQ(PortStatus, 0);
    PortClose(p);
}

// A peek looks at the ring before it looks at the size: n beyond the ring's size on a ring
// that holds fewer than n is a character not there yet. The ring here has wrapped.
TEST_F(UartDriverTest, PeekChar) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 10, 100);
    ASSERT_EQ(PortStatus, 0);
    static uint16_t reported;
    p->ErrorProc = [](void*, uint16_t& code) { reported = code; };
    Peer().Send("01234567");
    Pump();
    EXPECT_EQ(Read(p), "01234567");
    Peer().Send("abcde");
    Pump();
    struct Case {
        uint16_t n;
        uint8_t c;          // what the peek gives, 0 where it leaves c alone
        uint16_t reported;  // what went to the error procedure, 0 for nothing
        uint16_t status;
    };
    const Case cases[] = {
        {1, 'a', 0, 0},         {3, 'c', 0, 0},          {5, 'e', 0, 0},
        {6, 0xFF, 12922, 2922}, {11, 0xFF, 12922, 2922}, {0, 0, 18904, 18904},
    };
    for (const Case& k : cases) {
        uint8_t c = 0;
        reported = 0;
        PortPeekChar(p, c, k.n);
        EXPECT_EQ(c, k.c) << k.n;
        EXPECT_EQ(reported, k.reported) << k.n;
        EXPECT_EQ(PortStatus, k.status) << k.n;
    }
    EXPECT_EQ(PortInUsed(p), 5) << "a peek takes nothing";
    PortClose(p);
}

TEST_F(UartDriverTest, SoftwareFlow) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 100, 100);
    PortSetSoftwareFlow(p, true, 0, 0, 2);  // obey XOFF and XON from the caller
    Peer().Send("\x13");
    Pump();
    EXPECT_EQ(PortSoftwareFlowState(p), 2);
    PortPutString(p, "held");
    Pump();
    EXPECT_EQ(Peer().Take(), "");
    EXPECT_EQ(p->TxBlocked, 2);
    Peer().Send("\x11");
    Pump(8);
    EXPECT_EQ(Peer().Take(), "held");
    EXPECT_FALSE(PortCharReady(p));  // neither character entered the ring
    PortClose(p);
}

TEST_F(UartDriverTest, HardwareFlowOnRts) {
    Boot();
    PortHandle p = nullptr;
    PortOpen(p, 0, 5000, 100);
    PortSetModemControl(p, true, true);
    PortHardwareFlowOn(p, 4000, 500, 10);
    EXPECT_EQ(PortStatus, 0);
    std::string bulk(4001, 'x');
    size_t sent = 0;
    for (int i = 0; i < 200 && sent < bulk.size(); ++i) {
        sent += Peer().Send(std::string_view(bulk).substr(sent));
        Pump();
    }
    Pump(8);
    EXPECT_FALSE(Peer().Rts());
    EXPECT_EQ(PortHardwareFlowState(p), 3);
    uint8_t c = 0;
    while (PortInUsed(p) >= 500) PortGetChar(p, c);
    EXPECT_TRUE(Peer().Rts());
    PortClose(p);
}

// The probe the door runs at open: the UART raises the IRQ it is wired to and no other, and
// its registers are as they were.
TEST_F(UartDriverTest, TheIrqProbeFindsTheLineTheUartIsWiredTo) {
    Boot();
    uint8_t ier = pc::InByte(0x3F9), mcr = pc::InByte(0x3FC);
    EXPECT_TRUE(UartIrqAnswers(0x3F8, 4));
    EXPECT_FALSE(UartIrqAnswers(0x3F8, 3));
    EXPECT_EQ(pc::InByte(0x3F9), ier);
    EXPECT_EQ(pc::InByte(0x3FC), mcr);
    machine_.reset();
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.com_lines[1] = pc::host::MakeMemoryLinePair({}).line;
    c.com_wiring[1].irq = 3;
    machine_ = std::make_unique<pc::Machine>(std::move(c));
    EXPECT_TRUE(UartIrqAnswers(0x3F8, 3));
    EXPECT_FALSE(UartIrqAnswers(0x3F8, 4));
}

// A break is held while a character's time passes at the line's speed, as the transmitter
// holds it while the zero character shifts out.
TEST_F(UartDriverTest, ABreakLastsACharacterTimeAtTheLinesSpeed) {
    pc::MachineConfig c = testpc::HeadlessConfig();
    auto* clock = static_cast<pc::ManualClock*>(c.clock.get());
    pc::host::MemoryLineOptions o;
    o.clock = [clock] { return clock->MonotonicNs(); };
    auto pair = pc::host::MakeMemoryLinePair(o);
    c.com_lines[1] = std::move(pair.line);
    peers_.emplace(1, pair.peer);
    machine_ = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    PortHandle p = nullptr;
    PortOpen(p, 0, 100, 100);
    ASSERT_EQ(PortStatus, 0);
    PortSetLine(p, 2400, 0, 8, 1);
    PortSendBreak(p);
    ASSERT_EQ(Peer().Breaks().size(), 1u);
    EXPECT_GE(Peer().Breaks()[0], 10 * 1'000'000'000ll / 2400) << "ten bits at 2400 bps";
    EXPECT_FALSE(Peer().InBreak());
    PortClose(p);
}

TEST_F(UartDriverTest, PortOnTheSecondController) {
    Boot();
    PortSetAddress(0, 0, 10, 0);
    EXPECT_EQ(PortTable[0].Vector, 0x72);
    PortHandle p = nullptr;
    PortOpen(p, 0, 100, 100);
    ASSERT_EQ(PortStatus, 0);
    EXPECT_TRUE(p->Options & port_option::kSecondPic);
    EXPECT_FALSE(pc::InByte(0xA1) & 0x04);
    EXPECT_FALSE(pc::InByte(0x21) & 0x04);
    PortClose(p);
    EXPECT_TRUE(pc::InByte(0xA1) & 0x04);
}

}  // namespace
