// The start-up's port steps on the real stack: the UART driver, the PC's UART and PICs, and a
// socket pair as the caller's line; then what the end puts back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm/port.h"
#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "console/status_bar.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/units.h"
#include "pc/crt.h"
#include "pc/machine.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"

namespace {

class DoorStartTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void TearDown() override {
        machine_.reset();
        for (int fd : sv_)
            if (fd >= 0) close(fd);
    }
    // A remote call on COM2, its UART wired as given.
    void Start(const std::string& wiring, uint8_t irq, uint16_t base,
               pc::VideoAdapter adapter = pc::VideoAdapter::kVga) {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetComPort(2);
        BoardConfig c = testpc::SampleConfig();
        c.SetPortIrq(irq);
        c.SetPortBase(base);
        testpc::WriteBoardFiles(dir_.path(), s, c);
        pc::MachineConfig m = testpc::HeadlessConfig();
        m.com[2] = "fd:" + std::to_string(sv_[1]) + wiring;
        m.adapter = adapter;
        machine_ = std::make_unique<pc::Machine>(std::move(m));
        StartUnits();
        DoorStart();
    }
    testpc::TempDir dir_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<pc::Machine> machine_;
};

TEST_F(DoorStartTest, ThePortStepsOnTheRealStack) {
    const struct {
        const char* wiring;
        uint8_t irq;
        uint16_t base;
        uint16_t want_base;
        uint8_t want_irq, want_vector;
    } cases[] = {
        {"", 0, 0, 0x2F8, 3, 0x0B},                          // the driver's standard address
        {",irq=5,base=0x2E8", 5, 0x2E8, 0x2E8, 5, 0x0D},     // the board's, first controller
        {",irq=10,base=0x2E8", 10, 0x2E8, 0x2E8, 10, 0x72},  // the second controller
    };
    for (const auto& c : cases) {
        Start(c.wiring, c.irq, c.base);
        ASSERT_NE(CallerPort, nullptr) << c.wiring;
        EXPECT_EQ(CallerPort->Base, c.want_base) << c.wiring;
        EXPECT_EQ(CallerPort->Irq, c.want_irq) << c.wiring;
        EXPECT_EQ(CallerPort->Vector, c.want_vector) << c.wiring;
        // The interrupt is open at its controller (the slave's through the cascade).
        uint8_t master = pc::InByte(0x21), slave = pc::InByte(0xA1);
        if (c.want_irq < 8) {
            EXPECT_EQ(master & (1 << c.want_irq), 0) << c.wiring;
        } else {
            EXPECT_EQ(master & 0x04, 0) << c.wiring;
            EXPECT_EQ(slave & (1 << (c.want_irq - 8)), 0) << c.wiring;
        }
        // The FIFO is on: IIR bits 6 and 7.
        EXPECT_EQ(pc::InByte(uint16_t(c.want_base + 2)) & 0xC0, 0xC0) << c.wiring;
        // Hardware flow at 4000 and 500, RTS and CTS; DTR and RTS up.
        EXPECT_EQ(CallerPort->HwHigh, 4000) << c.wiring;
        EXPECT_EQ(CallerPort->HwLow, 500) << c.wiring;
        EXPECT_EQ(pc::InByte(uint16_t(c.want_base + 4)) & 0x03, 0x03) << c.wiring;
        // Closing at the end keeps the call: the drop-at-close option is off.
        EXPECT_FALSE(PortHasOptions(CallerPort, port_option::kDropAtClose)) << c.wiring;
        // A port that a door on the kit left open: the exit chain goes on after the door's
        // handler, to the port registry's, which closes it.
        static bool left_closed;
        static PortRecord left;
        left_closed = false;
        left = PortRecord{};
        left.RegistrySlot = kRegistrySlots;
        left.CloseProc = [](PortHandle& h) {
            left_closed = true;
            h = nullptr;
        };
        PortRegistry[kRegistrySlots] = &left;
        pc::rt::RunExitChain();
        EXPECT_TRUE(left_closed) << c.wiring;
        TearDown();
        SetUp();
    }
}

// A sysop's monochrome screen gets the bar's monochrome colours, and a changed video mode is
// put back at the end.
TEST_F(DoorStartTest, MonochromeBarAndTheStartVideoModeBack) {
    Start("", 0, 0, pc::VideoAdapter::kMono);
    EXPECT_TRUE(MonoScreen);
    EXPECT_EQ(BarTextColour, 0);
    EXPECT_EQ(BarHighlightColour, 0);
    EXPECT_EQ(BarBackground, 15);
    pc::rt::RunExitChain();
    TearDown();
    SetUp();
    Start("", 0, 0);
    EXPECT_FALSE(MonoScreen);
    pc::TheCrt().TextMode(pc::Crt::kCO80 | pc::Crt::kFont8x8);
    pc::rt::RunExitChain();
    EXPECT_EQ(pc::TheCrt().LastMode(), pc::Crt::kCO80);
}

}  // namespace
