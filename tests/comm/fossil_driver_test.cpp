// The FOSSIL driver against a scripted FOSSIL on INT 14h: every call it makes is recorded,
// and the answers are the test's. The FOSSIL model itself is tested in tests/pc; the door on
// it end to end in tests/e2e.
#include "comm/fossil_driver.h"

#include <gtest/gtest.h>

#include <vector>

#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "pc/machine.h"
#include "support/door_fixture.h"

namespace {

// A FOSSIL that answers as the test says.
struct ScriptedFossil {
    std::vector<pc::Registers> calls;  // as they came in
    bool present = true;
    uint16_t status = 0x6088;  // AH: THR and TSR empty; AL: carrier and bit 3
    bool accept = true;        // 0Bh takes the byte
    uint16_t peek = 0xFFFF;
    uint16_t get = 0x0041;
    bool echo_line = false;  // 00h returns AX as it went
    uint16_t in_size = 4096, in_free = 4096, out_size = 4096, out_free = 4096;
    uint8_t line_byte = 0xE3;  // 9600 8N1

    void Answer(pc::Registers& r) {
        calls.push_back(r);
        switch (r.ah()) {
            case 0x00:
                if (!echo_line) r.ax = status;
                break;
            case 0x01:
            case 0x03:
                r.ax = status;
                break;
            case 0x02:
                r.ax = get;
                break;
            case 0x04:
                if (present) r.ax = kFossilSignature;
                break;
            case 0x0B:
                r.ax = accept ? 1 : 0;
                break;
            case 0x0C:
                r.ax = peek;
                break;
            case 0x1B: {
                pc::Memory& m = pc::M().mem();
                pc::FarPtr at{r.es, r.di};
                m.SetWord(at, 19);
                m.SetWord(at + 8, in_size);
                m.SetWord(at + 10, in_free);
                m.SetWord(at + 12, out_size);
                m.SetWord(at + 14, out_free);
                m.SetByte(at + 18, line_byte);
                r.ax = 19;
                break;
            }
            default:
                break;
        }
    }
    std::vector<uint8_t> Functions() const {
        std::vector<uint8_t> f;
        for (const auto& r : calls) f.push_back(r.ah());
        return f;
    }
    const pc::Registers& Last() const { return calls.back(); }
};

class FossilDriverTest : public testpc::DoorFixture {
  protected:
    void SetUp() override {
        Boot();
        pc::Cpu& cpu = machine_->cpu();
        cpu.SetVector(0x14, cpu.AddHandler([this](pc::Registers& r) { fossil_.Answer(r); }));
        BindFossilDriver();
    }
    void TearDown() override {
        if (port_) PortClose(port_);
    }
    void Open(uint8_t port = 0) {
        PortOpen(port_, port, 5000, 5000);
        ASSERT_EQ(PortStatus, 0);
        fossil_.calls.clear();
    }

    ScriptedFossil fossil_;
    PortHandle port_ = nullptr;
};

TEST_F(FossilDriverTest, OpenInitialisesAndReadsTheLine) {
    PortOpen(port_, 1, 5000, 5000);
    ASSERT_EQ(PortStatus, 0);
    ASSERT_NE(port_, nullptr);
    ASSERT_EQ(fossil_.calls.size(), 2u);  // initialise, then the driver information
    EXPECT_EQ(fossil_.calls[0].ah(), 0x04);
    EXPECT_EQ(fossil_.calls[0].bx, 0);
    EXPECT_EQ(fossil_.calls[0].dx, 1);
    EXPECT_EQ(fossil_.calls[1].ah(), 0x1B);
    EXPECT_EQ(fossil_.calls[1].cx, FossilInfo::kSize);
    EXPECT_EQ(port_->PortNumber, 1);
    EXPECT_EQ(port_->Options, 0xA077);
    EXPECT_EQ(port_->InSize, 65535);
    EXPECT_EQ(port_->OutSize, 65535);
    EXPECT_FALSE(port_->LocalRings);
    EXPECT_EQ(port_->Baud, 9600);
    EXPECT_EQ(port_->DataBits, 8);
    EXPECT_EQ(port_->Parity, 0);
    EXPECT_EQ(port_->CloseProc, PortDispatch.Close);
    // The close calls nothing: the port stays initialised in the FOSSIL.
    fossil_.calls.clear();
    uint8_t slot = port_->RegistrySlot;
    PortClose(port_);
    EXPECT_EQ(port_, nullptr);
    EXPECT_EQ(PortRegistry[slot], nullptr);
    EXPECT_TRUE(fossil_.calls.empty());
}

TEST_F(FossilDriverTest, NoFossilAnswers) {
    fossil_.present = false;
    PortOpen(port_, 0, 5000, 5000);
    EXPECT_EQ(PortStatus, 2950);
    EXPECT_EQ(port_, nullptr);
    EXPECT_EQ(fossil_.calls.size(), 1u);
    for (int slot = 1; slot <= kRegistrySlots; ++slot) EXPECT_EQ(PortRegistry[slot], nullptr);
}

// FOSSIL ports take slots 9..36 only, whatever is free below.
TEST_F(FossilDriverTest, RegistrySlotsFromNine) {
    static PortRecord uart_ports[kUartSlots + 1];
    Open();
    EXPECT_EQ(port_->RegistrySlot, 9);
    PortClose(port_);
    for (int slot = 1; slot <= kUartSlots; ++slot) PortRegistry[slot] = &uart_ports[slot];
    Open();
    EXPECT_EQ(port_->RegistrySlot, 9);
    PortClose(port_);
    static PortRecord others[kRegistrySlots + 1];
    for (int slot = 1; slot <= kUartSlots; ++slot) PortRegistry[slot] = nullptr;
    for (int slot = kUartSlots + 1; slot < kRegistrySlots; ++slot)
        PortRegistry[slot] = &others[slot];
    Open();
    EXPECT_EQ(port_->RegistrySlot, kRegistrySlots);
    PortHandle another = nullptr;
    PortOpen(another, 1, 5000, 5000);
    EXPECT_EQ(PortStatus, 2900);
    EXPECT_EQ(another, nullptr);
    for (int slot = kUartSlots + 1; slot < kRegistrySlots; ++slot) PortRegistry[slot] = nullptr;
}

TEST_F(FossilDriverTest, LineSettings) {
    Open(2);
    const struct {
        int32_t baud;
        uint8_t parity, data, stop;
        uint16_t status;
        int al;  // what 00h is given, -1 for no call
    } cases[] = {
        {19200, 0, 8, 1, 0, 0x03},  // code 0
        {38400, 0, 8, 1, 0, 0x23},
        {300, 1, 7, 1, 0, 0x4A},   // odd parity is code 1
        {9600, 2, 7, 2, 0, 0xFE},  // even parity is code 3
        {2400, 0, 5, 1, 0, 0xA0},
        {110, 0, 8, 1, 8903, -1},  // not in the table
        {115200, 0, 8, 1, 8903, -1},
        {9600, 3, 8, 1, 8907, -1},  // Mark
        {9600, 4, 8, 1, 8907, -1},  // Space
        {9600, 0, 9, 1, 18904, -1},
        {0, 0, 8, 1, 0, 0x03},  // 0 keeps the speed: 19200 from the first case
    };
    for (const auto& c : cases) {
        if (c.baud == 0) PortSetLine(port_, 19200, 0, 8, 1);
        fossil_.calls.clear();
        PortSetLine(port_, c.baud, c.parity, c.data, c.stop);
        EXPECT_EQ(PortStatus, c.status) << c.baud << " " << int(c.parity);
        if (c.al < 0) {
            EXPECT_TRUE(fossil_.calls.empty()) << c.baud;
            continue;
        }
        ASSERT_EQ(fossil_.calls.size(), 1u);
        EXPECT_EQ(fossil_.Last().ah(), 0x00);
        EXPECT_EQ(fossil_.Last().al(), c.al) << c.baud << " " << int(c.parity);
        EXPECT_EQ(fossil_.Last().dx, 2);
    }
    int32_t baud = 0;
    uint8_t parity = 0, data = 0, stop = 0;
    PortGetLine(port_, baud, parity, data, stop, false);
    EXPECT_EQ(baud, 19200);
    // A FOSSIL that hands the registers back as they went did not take the settings.
    fossil_.echo_line = true;
    PortSetLine(port_, 2400, 2, 7, 1);
    EXPECT_EQ(PortStatus, 8900);
    PortGetLine(port_, baud, parity, data, stop, false);
    EXPECT_EQ(baud, 19200);
    EXPECT_EQ(parity, 0);
    // From the driver: the baud code of the line byte, and 8N1.
    fossil_.line_byte = 0x43;
    PortGetLine(port_, baud, parity, data, stop, true);
    EXPECT_EQ(baud, 300);
    EXPECT_EQ(data, 8);
}

TEST_F(FossilDriverTest, ReceivingAndPeeking) {
    Open();
    uint8_t c = 'q';
    fossil_.status = 0x6088;  // nothing waits
    PortGetChar(port_, c);
    EXPECT_EQ(PortStatus, 12922);
    EXPECT_EQ(c, 'q');
    fossil_.status = 0x6188;
    fossil_.get = 0x0241;  // 'A' with an overrun in AH
    PortGetChar(port_, c);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(port_->LineStatus, 0x02);
    EXPECT_EQ(fossil_.Functions(), (std::vector<uint8_t>{0x03, 0x03, 0x02}));
    fossil_.get = 0x0700;  // time-out
    PortGetChar(port_, c);
    EXPECT_EQ(PortStatus, 12923);
    EXPECT_EQ(c, 0xFF);

    c = 'q';
    PortPeekChar(port_, c, 1);
    EXPECT_EQ(PortStatus, 12922);
    EXPECT_EQ(c, 'q');
    fossil_.peek = 0x0042;
    PortPeekChar(port_, c, 1);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(c, 'B');
    fossil_.calls.clear();
    PortPeekChar(port_, c, 2);  // the FOSSIL shows one character ahead only
    EXPECT_EQ(PortStatus, 18904);
    EXPECT_EQ(c, 0xFF);
    EXPECT_TRUE(fossil_.calls.empty());
}

TEST_F(FossilDriverTest, SendingWaitsOrNot) {
    Open();
    EXPECT_TRUE(PortHasOptions(port_, port_option::kFossilWaitPut));
    PortPutChar(port_, 'x');
    EXPECT_EQ(fossil_.Last().ah(), 0x01);
    EXPECT_EQ(fossil_.Last().al(), 'x');
    EXPECT_EQ(port_->ModemStatus, 0x88);
    PortClearOptions(port_, port_option::kFossilWaitPut);
    PortPutChar(port_, 'y');
    EXPECT_EQ(fossil_.Last().ah(), 0x0B);
    EXPECT_EQ(PortStatus, 0);
    fossil_.accept = false;
    PortPutChar(port_, 'z');
    EXPECT_EQ(PortStatus, 12921);
    // The FOSSIL keeps the count: a drain has nothing to wait for and returns at once.
    uint32_t before = machine_->mem().Dword({0x40, 0x6C});
    fossil_.calls.clear();
    PortDrainOut(port_, 1000);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(machine_->mem().Dword({0x40, 0x6C}), before);
    EXPECT_TRUE(fossil_.calls.empty());
}

// Transmit free space: the FOSSIL's own figure only with option 0x4000; otherwise all (65535)
// or nothing (0), all only while more than 90 % of its buffer is free.
TEST_F(FossilDriverTest, BufferStatus) {
    Open();
    const struct {
        uint16_t options;
        uint16_t out_size, out_free;
        uint16_t want_free, want_used;
    } cases[] = {
        {0, 4096, 4096, 65535, 0},
        {0, 4096, 3728, 65535, 368},  // 91 % free, in whole per cent
        {0, 4096, 3727, 0, 369},      // 90 %: not more than 90
        {0, 4096, 0, 0, 4096},
        {0, 0, 0, 0, 0},  // no transmit buffer at all
        {0x4000, 4096, 2000, 2000, 2096},
        {0x4000, 4096, 4095, 4095, 1},  // one byte too little, one pending
        {0xC000, 4096, 4095, 4096, 0},  // ... corrected
        {0x8000, 4096, 4095, 65535, 0},
    };
    for (const auto& c : cases) {
        PortClearOptions(port_, 0xE000);
        PortSetOptions(port_, c.options);
        fossil_.out_size = c.out_size;
        fossil_.out_free = c.out_free;
        fossil_.in_free = 4000;
        uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
        PortBufferStatus(port_, in_free, out_free, in_used, out_used);
        EXPECT_EQ(out_free, c.want_free) << std::hex << c.options << " " << std::dec << c.out_free;
        EXPECT_EQ(out_used, c.want_used) << std::hex << c.options << " " << std::dec << c.out_free;
        EXPECT_EQ(in_free, 4000);
        EXPECT_EQ(in_used, 96);
        EXPECT_EQ(fossil_.Last().ah(), 0x1B);
    }
    // So a write that checks for room is refused while the buffer is more than 10 % full.
    PortClearOptions(port_, 0xE000 | port_option::kSendWhatFits);
    fossil_.out_free = 3000;
    PortPutString(port_, "hello");
    EXPECT_EQ(PortStatus, 12921);
    fossil_.out_free = 4096;
    PortPutString(port_, "hello");
    EXPECT_EQ(PortStatus, 0);
}

TEST_F(FossilDriverTest, FlowControl) {
    Open();
    auto flow_al = [&] {
        EXPECT_EQ(fossil_.Last().ah(), 0x0F);
        return fossil_.Last().al();
    };
    PortSetHardwareFlow(port_, true, 4000, 500, 10);  // RTS and CTS, as the door asks
    EXPECT_EQ(flow_al(), 0x02);
    EXPECT_EQ(PortHardwareFlowState(port_), 1);
    PortSetSoftwareFlow(port_, true, 100, 50, 3);  // send and obey XON/XOFF
    EXPECT_EQ(flow_al(), 0x0B);
    EXPECT_EQ(PortSoftwareFlowState(port_), 1);
    PortSetHardwareFlow(port_, false, 0, 0, 0);
    EXPECT_EQ(flow_al(), 0x09);
    EXPECT_EQ(PortHardwareFlowState(port_), 0);
    PortSetSoftwareFlow(port_, true, 100, 50, 2);  // obey only
    EXPECT_EQ(flow_al(), 0x01);
    PortSetHardwareFlow(port_, true, 4000, 500, 10);
    EXPECT_EQ(flow_al(), 0x03);
    PortSetSoftwareFlow(port_, false, 0, 0, 0);
    EXPECT_EQ(flow_al(), 0x02);
    EXPECT_EQ(PortSoftwareFlowState(port_), 0);
    // One line alone is not a hardware flow the FOSSIL knows.
    fossil_.calls.clear();
    for (uint8_t options : {2, 8, 4, 1}) {
        PortSetHardwareFlow(port_, true, 4000, 500, options);
        EXPECT_EQ(PortStatus, 8904) << int(options);
    }
    EXPECT_TRUE(fossil_.calls.empty());
}

// What the driver does not carry out, and the modem lines it does.
TEST_F(FossilDriverTest, WhatTheDriverDoesNotDo) {
    Open();
    bool dtr = false, rts = false;
    PortGetModemControl(port_, dtr, rts);
    EXPECT_EQ(PortStatus, 18911);
    EXPECT_TRUE(dtr && rts);
    PortStatus = 0;
    PortSendBreak(port_);
    EXPECT_EQ(PortStatus, 18911);
    PortStatus = 0;
    PortSetFlowChars(port_, 1, 2, true);
    EXPECT_EQ(PortStatus, 18911);
    PortStatus = 0;
    PortSetAddress(0, 0x3F8, 4, 0);
    EXPECT_EQ(PortStatus, 18911);
    PortStatus = 0;
    PortStartTransmit(port_);  // the default stub
    EXPECT_EQ(PortStatus, 8905);
    PortStatus = 0;
    fossil_.calls.clear();
    UartSnapshot snap;
    PortSaveUart(port_, snap);
    PortDeactivate(port_, true);
    PortRestoreUart(port_, snap);
    PortActivate(port_, true);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_TRUE(fossil_.calls.empty());

    PortSetModemControl(port_, false, true);  // DTR only reaches the FOSSIL
    EXPECT_EQ(fossil_.Last().ah(), 0x06);
    EXPECT_EQ(fossil_.Last().al(), 0);
    EXPECT_EQ(port_->ModemControl, 0x02);
    PortSetDTR(port_, true);
    EXPECT_EQ(fossil_.Last().al(), 1);
    EXPECT_EQ(port_->ModemControl, 0x03);
    fossil_.status = 0x6008;
    EXPECT_FALSE(PortCarrier(port_));
    fossil_.status = 0x0188;
    EXPECT_TRUE(PortCharReady(port_));
    EXPECT_FALSE(PortTransmitReady(port_));
    EXPECT_TRUE(PortCarrier(port_));
    PortFlushBuffers(port_, true, true);
    auto f = fossil_.Functions();
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 2, f.end()), (std::vector<uint8_t>{0x0A, 0x09}));
}

// An open with the line settings: a FOSSIL that refuses them leaves no port behind.
TEST_F(FossilDriverTest, OpenFull) {
    PortOpenFull(port_, 0, 9600, 3, 8, 1, 100, 100, 0x0037);
    EXPECT_EQ(PortStatus, 8907);
    EXPECT_EQ(port_, nullptr);
    EXPECT_EQ(PortRegistry[9], nullptr);
    PortOpenFull(port_, 0, 9600, 0, 8, 1, 100, 100, 0x0037);
    ASSERT_EQ(PortStatus, 0);
    EXPECT_EQ(port_->Options, 0x0037);
    EXPECT_EQ(port_->Baud, 9600);
}

}  // namespace
