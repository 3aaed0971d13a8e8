// The 8259 pair as a driver programs it, and the delivery of its interrupts to handlers in the
// vector table at the safe points.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pc/io_bus.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "support/test_pc.h"

namespace {

using pc::IoBus;
using pc::Pic8259Pair;

struct Pics {
    IoBus bus;
    Pic8259Pair pics{bus};

    void Unmask(int irq) {
        uint16_t port = irq < 8 ? 0x21 : 0xA1;
        bus.Out(port, uint8_t(bus.In(port) & ~(1 << (irq & 7))));
    }
    uint8_t Irr(uint16_t cmd_port) {
        bus.Out(cmd_port, 0x0A);
        return bus.In(cmd_port);
    }
    uint8_t Isr(uint16_t cmd_port) {
        bus.Out(cmd_port, 0x0B);
        return bus.In(cmd_port);
    }
    int Take() {
        std::optional<uint8_t> v = pics.Acknowledge();
        return v ? *v : -1;
    }
};

TEST(PicRegisters, AsTheBiosLeavesThem) {
    Pics p;
    EXPECT_EQ(p.bus.In(0x21), 0xB8);
    EXPECT_EQ(p.bus.In(0xA1), 0xFF);
    p.Unmask(4);
    p.Unmask(11);
    p.pics.SetIrq(4, true);
    p.pics.SetIrq(11, true);
    EXPECT_EQ(p.Take(), 0x73) << "the slave, on IRQ 2, outranks IRQ 3 to 7";
    EXPECT_EQ(p.Take(), -1);
    p.bus.Out(0xA0, 0x20);
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Take(), 0x0C);
    EXPECT_EQ(p.Take(), -1);
}

TEST(PicRegisters, MaskRequestAndInService) {
    Pics p;
    p.pics.SetIrq(3, true);
    EXPECT_EQ(p.Irr(0x20), 0x08);
    EXPECT_EQ(p.Take(), -1) << "masked";
    p.Unmask(3);
    EXPECT_EQ(p.Take(), 0x0B);
    EXPECT_EQ(p.Irr(0x20), 0x00);
    EXPECT_EQ(p.Isr(0x20), 0x08);
    EXPECT_EQ(p.bus.In(0x21), 0xB0) << "port 0x21 reads the mask whatever OCW3 chose";
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Isr(0x20), 0x00);
}

TEST(PicPriority, InServiceHoldsBackItselfAndLowerPriorities) {
    Pics p;
    p.Unmask(3);
    p.Unmask(4);
    p.Unmask(5);
    p.pics.SetIrq(4, true);
    p.pics.SetIrq(5, true);
    EXPECT_EQ(p.Take(), 0x0C);
    EXPECT_EQ(p.Take(), -1) << "IRQ 5 waits for IRQ 4's end";
    p.pics.SetIrq(3, true);
    EXPECT_EQ(p.Take(), 0x0B) << "a higher priority nests";
    EXPECT_EQ(p.Isr(0x20), 0x18);
    p.bus.Out(0x20, 0x20);  // non-specific: the highest in service, IRQ 3
    EXPECT_EQ(p.Isr(0x20), 0x10);
    EXPECT_EQ(p.Take(), -1);
    p.bus.Out(0x20, 0x64);  // specific EOI for IRQ 4
    EXPECT_EQ(p.Take(), 0x0D);
    p.bus.Out(0x20, 0x60);  // specific EOI for a line not in service changes nothing
    EXPECT_EQ(p.Isr(0x20), 0x20);
}

TEST(PicPriority, TheSlaveThroughTheCascade) {
    Pics p;
    p.Unmask(10);
    p.Unmask(12);
    p.pics.SetIrq(12, true);
    p.pics.SetIrq(10, true);
    EXPECT_EQ(p.Irr(0xA0), 0x14);
    EXPECT_EQ(p.Take(), 0x72);
    EXPECT_EQ(p.Isr(0xA0), 0x04);
    EXPECT_EQ(p.Isr(0x20), 0x04) << "the master serves its line 2";
    p.bus.Out(0xA0, 0x20);
    EXPECT_EQ(p.Take(), -1) << "the master's end of interrupt is still owed";
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Take(), 0x74);
    p.bus.Out(0xA0, 0x20);
    p.bus.Out(0x20, 0x20);
    // A masked cascade line holds back the whole slave.
    p.bus.Out(0x21, 0xBC);
    p.pics.SetIrq(10, false);
    p.pics.SetIrq(10, true);
    EXPECT_EQ(p.Take(), -1);
    p.Unmask(2);
    EXPECT_EQ(p.Take(), 0x72);
}

TEST(PicTrigger, EdgesLatchAndLevelsRepeat) {
    Pics p;
    p.Unmask(4);
    p.pics.SetIrq(4, true);
    p.pics.SetIrq(4, false);
    EXPECT_EQ(p.Take(), -1) << "a request that falls before it is taken is gone";
    p.pics.SetIrq(4, true);
    EXPECT_EQ(p.Take(), 0x0C);
    p.pics.SetIrq(4, false);
    p.pics.SetIrq(4, true);
    EXPECT_EQ(p.Take(), -1) << "in service";
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Take(), 0x0C) << "the edge during the service was kept";
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Take(), -1) << "a line held high makes no new edge";
    p.pics.SetIrq(4, false);
    p.pics.SetIrq(4, true);
    EXPECT_EQ(p.Take(), 0x0C);
    p.bus.Out(0x20, 0x20);

    // Two sources on one line: it stays high while either drives it.
    p.pics.SetIrq(4, false);
    p.pics.SetIrq(4, true, 1);
    p.pics.SetIrq(4, true, 3);
    p.pics.SetIrq(4, false, 1);
    EXPECT_EQ(p.Take(), 0x0C);
    p.bus.Out(0x20, 0x20);
    p.pics.SetIrq(4, true, 1);
    EXPECT_EQ(p.Take(), -1) << "a second source on a line already high makes no edge";
    p.pics.SetIrq(4, false, 1);

    // Initialised again (edge-triggered) while the line is high: the latch starts empty, and
    // the line must fall and rise again to ask.
    p.bus.Out(0x20, 0x11);
    p.bus.Out(0x21, 0x08);
    p.bus.Out(0x21, 0x04);
    p.bus.Out(0x21, 0x01);
    EXPECT_EQ(p.Take(), -1) << "a line high before the initialisation asks for nothing";
    p.pics.SetIrq(4, false, 3);
    p.pics.SetIrq(4, true);
    EXPECT_EQ(p.Take(), 0x0C);
    p.bus.Out(0x20, 0x20);
    p.pics.SetIrq(4, false);

    // The slave's signal on line 2 with nothing left to ask at the acknowledge: the slave
    // answers with its line 7's vector, IRQ 15, and puts nothing in service; the master's
    // line 2 is in service and wants its end of interrupt.
    p.pics.master().SetInput(2, true);
    EXPECT_EQ(p.Take(), 0x77);
    EXPECT_EQ(p.Isr(0xA0), 0x00);
    EXPECT_EQ(p.Isr(0x20), 0x04);
    p.bus.Out(0x20, 0x20);
    p.pics.master().SetInput(2, false);

    // Initialised again in level-triggered mode with another base: ICW1 clears the mask.
    p.bus.Out(0x20, 0x19);
    p.bus.Out(0x21, 0x50);
    p.bus.Out(0x21, 0x04);
    p.bus.Out(0x21, 0x01);
    EXPECT_EQ(p.bus.In(0x21), 0x00);
    p.pics.SetIrq(5, true);
    EXPECT_EQ(p.Take(), 0x55);
    p.bus.Out(0x20, 0x20);
    EXPECT_EQ(p.Take(), 0x55) << "a level still high asks again";
    p.bus.Out(0x20, 0x20);
    p.pics.SetIrq(5, false);
    EXPECT_EQ(p.Take(), -1);
}

TEST(PicModes, AutomaticEndOfInterruptAndPoll) {
    Pics p;
    p.bus.Out(0x20, 0x11);
    p.bus.Out(0x21, 0x08);
    p.bus.Out(0x21, 0x04);
    p.bus.Out(0x21, 0x03);  // automatic EOI
    p.pics.SetIrq(6, true);
    p.pics.SetIrq(7, true);
    EXPECT_EQ(p.Take(), 0x0E);
    EXPECT_EQ(p.Isr(0x20), 0x00);
    p.bus.Out(0x20, 0x0C);  // poll: the read acknowledges
    EXPECT_EQ(p.bus.In(0x20), 0x87);
    p.bus.Out(0x20, 0x0C);
    EXPECT_EQ(p.bus.In(0x20), 0x00);
}

// Special fully nested mode (ICW4 bit 4 on the master): a request on the cascade line gets
// through while that line is itself the highest in service, and nothing else changes. The
// master's priorities may be rotated, so the cascade is not always third.
TEST(PicModes, SpecialFullyNested) {
    struct Case {
        const char* what;
        int lowest;                // the master's lowest-priority line (OCW2 set priority)
        std::vector<int> serving;  // IRQs taken in this order, still in service
        int request;
        bool nested;
        int expected;  // the vector taken, or -1
    };
    const Case cases[] = {
        {"a higher slave request over a slave handler", 7, {12}, 10, true, 0x72},
        {"the same without the mode", 7, {12}, 10, false, -1},
        {"a lower slave request waits for the slave", 7, {10}, 12, true, -1},
        {"a master line below the cascade waits", 7, {10}, 3, true, -1},
        {"the same without the mode", 7, {10}, 3, false, -1},
        {"a master line above the cascade nests", 7, {10}, 1, true, 0x09},
        {"a master line above the cascade holds back the slave", 7, {1}, 10, true, -1},
        {"a master line nested over the slave holds it back", 7, {10, 1}, 9, true, -1},
        {"rotated: the cascade first, the slave nests", 1, {12}, 11, true, 0x73},
        {"rotated: the cascade first, line 1 last waits", 1, {10}, 1, true, -1},
        {"rotated: the cascade last, line 0 above it nests", 2, {10}, 0, true, 0x08},
        {"rotated: the cascade last, the slave nests", 2, {12}, 9, true, 0x71},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pics p;
        p.bus.Out(0x20, 0x11);
        p.bus.Out(0x21, 0x08);
        p.bus.Out(0x21, 0x04);
        p.bus.Out(0x21, c.nested ? 0x11 : 0x01);
        p.bus.Out(0xA1, 0x00);
        p.bus.Out(0x20, uint8_t(0xC0 | c.lowest));
        for (int irq : c.serving) {
            p.pics.SetIrq(irq, true);
            ASSERT_NE(p.Take(), -1) << "IRQ " << irq;
        }
        p.pics.SetIrq(c.request, true);
        EXPECT_EQ(p.Take(), c.expected);
    }
}

// Delivery on a machine: the handler a program installs on the vector runs at the next safe
// point with interrupts enabled, with interrupts disabled inside it.
TEST(PicDelivery, ThroughTheVectorAtSafePoints) {
    pc::Machine m(testpc::HeadlessConfig());
    std::vector<bool> flag_inside;
    m.cpu().SetVector(0x0B, m.cpu().AddHandler([&](pc::Registers&) {
        flag_inside.push_back(m.cpu().InterruptsEnabled());
        pc::OutByte(0x20, 0x20);
        m.pics().SetIrq(3, false);
    }));
    pc::OutByte(0x21, 0xB0);
    bool was = pc::DisableInterrupts();
    m.pics().SetIrq(3, true);
    m.SafePoint();
    pc::InByte(0x21);
    EXPECT_TRUE(flag_inside.empty()) << "not while interrupts are disabled";
    pc::RestoreInterrupts(was);
    ASSERT_EQ(flag_inside.size(), 1u) << "taken when they are enabled again";
    EXPECT_FALSE(flag_inside[0]);
    EXPECT_TRUE(m.cpu().InterruptsEnabled());
    m.pics().SetIrq(3, true);
    pc::InByte(0x21);
    EXPECT_EQ(flag_inside.size(), 2u) << "a port read is a safe point";
    EXPECT_EQ(pc::InByte(0x3F8), 0xFF) << "no UART without a line";
}

TEST(PicDelivery, AnIrqNobodyTookIsMaskedByTheBios) {
    pc::Machine m(testpc::HeadlessConfig());
    pc::OutByte(0x21, 0xA8);  // IRQ 4 open, its vector still the BIOS's
    pc::OutByte(0x21, 0xA8);
    m.pics().SetIrq(4, true);
    m.SafePoint();
    EXPECT_EQ(pc::InByte(0x21), 0xB8);
    pc::OutByte(0x20, 0x0B);
    EXPECT_EQ(pc::InByte(0x20), 0x00) << "and its interrupt ended";
}

// A device on the bus's IRQ 2 arrives on the slave's IRQ 9; the BIOS ends it there and passes
// it on to vector 0Ah, where a program written for IRQ 2 ends it on the master.
TEST(PicDelivery, TheBusIrq2ReachesVector0Ah) {
    pc::Machine m(testpc::HeadlessConfig());
    int taken = 0;
    m.cpu().SetVector(0x0A, m.cpu().AddHandler([&](pc::Registers&) {
        ++taken;
        m.pics().SetIrq(2, false);
        pc::OutByte(0x20, 0x20);
    }));
    pc::OutByte(0xA1, 0xFD);
    for (int n = 1; n <= 2; ++n) {
        m.pics().SetIrq(2, true);
        m.SafePoint();
        EXPECT_EQ(taken, n);
        pc::OutByte(0x20, 0x0B);
        EXPECT_EQ(pc::InByte(0x20), 0x00) << "the master's interrupt ended";
        pc::OutByte(0xA0, 0x0B);
        EXPECT_EQ(pc::InByte(0xA0), 0x00) << "the slave's interrupt ended";
    }
    EXPECT_EQ(pc::InByte(0xA1), 0xFD);
}

TEST(PicDelivery, AStrayIrq2IsMaskedOnTheSlave) {
    pc::Machine m(testpc::HeadlessConfig());
    int irq3 = 0;
    m.cpu().SetVector(0x0B, m.cpu().AddHandler([&](pc::Registers&) {
        ++irq3;
        m.pics().SetIrq(3, false);
        pc::OutByte(0x20, 0x20);
    }));
    pc::OutByte(0x21, 0xB0);
    pc::OutByte(0xA1, 0xFD);
    m.pics().SetIrq(2, true);
    m.SafePoint();
    EXPECT_EQ(pc::InByte(0xA1), 0xFF) << "IRQ 9 masked";
    EXPECT_EQ(pc::InByte(0x21), 0xB0) << "the cascade stays open";
    pc::OutByte(0x20, 0x0B);
    EXPECT_EQ(pc::InByte(0x20), 0x00);
    pc::OutByte(0xA0, 0x0B);
    EXPECT_EQ(pc::InByte(0xA0), 0x00);
    m.pics().SetIrq(2, false);
    m.pics().SetIrq(2, true);
    EXPECT_FALSE(m.pics().Pending()) << "it does not come again";
    m.pics().SetIrq(3, true);
    m.SafePoint();
    EXPECT_EQ(irq3, 1) << "nor does it hold back the others";
}

}  // namespace
