// The UART driver, the PC's UART model and a real host line: a socket pair whose far end the
// test holds. Where a test must tell "the release waited" from "the release returned at once"
// the clock is a manual one that moves only when the machine waits (one tick a wait), while
// the bytes go through the host's sockets for real; where the host must be waited for (a
// slow reader) the clock is the host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "door/units.h"
#include "pc/host/event_loop.h"
#include "pc/machine.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"
#include "support/test_pc.h"

namespace {

class DriverOnASocket : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void Boot(bool host_clock = false) {
        pc::MachineConfig c = testpc::HeadlessConfig();
        if (host_clock) {
            c.clock.reset();
        } else {
            clock_ = static_cast<pc::ManualClock*>(c.clock.get());
            clock_->SetIdleStepTicks(1);
        }
        c.com[1] = "fd:" + std::to_string(sv_[1]);
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
        PortOpen(port_, 0, 5000, 5000);
        ASSERT_EQ(PortStatus, 0);
        PortSetDTR(port_, true);
        PortSetRTS(port_, true);
    }
    void TearDown() override {
        if (port_) PortClose(port_);
        machine_.reset();
        for (int fd : sv_)
            if (fd >= 0) close(fd);
    }
    static void Release() {
        pc::Registers r;
        r.ax = 0x1680;
        pc::Intr(0x2F, r);
    }
    uint32_t Ticks() const {
        return machine_->mem().Dword({pc::bda::kSegment, pc::bda::kTickCount});
    }
    // What the far end has now, without waiting.
    std::string FarEndHas() const {
        std::string got;
        char buf[4096];
        for (pollfd p{sv_[0], POLLIN, 0}; poll(&p, 1, 0) > 0;) {
            ssize_t n = read(sv_[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }

    testpc::TempDir dir_;
    int sv_[2] = {-1, -1};
    pc::ManualClock* clock_ = nullptr;
    std::unique_ptr<pc::Machine> machine_;
    PortHandle port_ = nullptr;
};

// A program that has just taken bytes from the UART is answering them: its releases come back
// at once, one for each byte taken, and only then does it wait for the next tick.
TEST_F(DriverOnASocket, TheReleaseReturnsAtOnceAfterTheProgramTakesInput) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_EQ(write(sv_[0], "\x1b[B", 3), 3);
    for (int i = 0; i < 10 && !PortCharReady(port_); ++i) Release();
    ASSERT_TRUE(PortCharReady(port_));
    uint32_t before = Ticks();
    std::string got;
    for (int i = 0; i < 3; ++i) {
        uint8_t c = 0;
        ASSERT_TRUE(PortCharReady(port_)) << i;
        PortGetChar(port_, c);
        got += char(c);
        Release();
    }
    EXPECT_EQ(got, "\x1b[B");
    EXPECT_EQ(Ticks(), before) << "a release waited while the program was answering";
    for (int i = 0; i < 4; ++i) Release();
    EXPECT_GT(Ticks(), before) << "with nothing to do, the release waits";
}

// Before any wait, what the driver's ring holds goes through the UART to the host: the caller
// has the end of a screen before the program sleeps.
TEST_F(DriverOnASocket, TheTransmitRingIsEmptyWhenAWaitBegins) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    const std::string text(3000, 'x');
    PortPutString(port_, text);
    ASSERT_GT(port_->OutCount, 0) << "the ring holds what the UART has not taken";
    uint32_t before = Ticks();
    // The first release may come back at once (the transmit interrupts were work to do); the
    // first that waits has sent everything first.
    for (int i = 0; i < 10 && Ticks() == before; ++i) Release();
    ASSERT_EQ(Ticks(), before + 1);
    EXPECT_EQ(port_->OutCount, 0);
    EXPECT_EQ(FarEndHas(), text);
}

// A caller who reads slowly fills the socket: the frontend holds what the host has no room
// for, the UART and then the driver's ring wait, and every byte arrives in order.
TEST_F(DriverOnASocket, ASlowReaderGetsEveryByteInOrder) {
    ASSERT_NO_FATAL_FAILURE(Boot(true));
    int small = 4096;
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto byte = [](size_t i) { return char('a' + i * 7 % 26); };
    const size_t total = 300'000;
    std::string received;
    std::atomic<size_t> count{0};
    std::thread reader([&] {
        char buf[512];
        while (count < total) {
            pollfd p{sv_[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(sv_[0], buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, size_t(n));
            count += size_t(n);
            usleep(50);
        }
    });
    for (size_t i = 0; i < total; ++i) {
        while (!PortTransmitReady(port_)) Release();
        PortPutChar(port_, uint8_t(byte(i)));
    }
    // The program goes on giving its time away while the rest (in the UART and its frontend,
    // as in a modem's buffer) reaches the caller.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count < total && std::chrono::steady_clock::now() < deadline) Release();
    reader.join();
    ASSERT_EQ(received.size(), total);
    bool intact = true;
    for (size_t i = 0; i < total && intact; ++i) intact = received[i] == byte(i);
    EXPECT_TRUE(intact);
}

// A caller who takes nothing leaves a driver that waits for the transmitter with interrupts
// off (a break waits for it to empty) waiting for ever; a signal that ends the program still
// ends it.
TEST_F(DriverOnASocket, AnEndingSignalIsNotHeldUpByACallerWhoTakesNothing) {
    ASSERT_NO_FATAL_FAILURE(Boot(true));
    int small = 4096;
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // The socket, the frontend and then the driver's ring fill up.
    for (int i = 0; i < 200'000 && PortTransmitReady(port_); ++i) PortPutChar(port_, 'x');
    ASSERT_FALSE(PortTransmitReady(port_));
    std::thread board([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pc::host::NoteSignal(SIGTERM);
    });
    bool ended = false;
    try {
        PortSendBreak(port_);
        Release();
    } catch (const pc::ProgramEnd&) {
        ended = true;
    }
    board.join();
    pc::host::g_ending_signal = 0;
    EXPECT_TRUE(ended);
}

// Hardware flow at the start-up's marks (4000 and 500, RTS for the receive side): the
// 4001st waiting byte drops RTS before it is stored, 4000 waiting leave it up; once dropped,
// taking the ring down to 500 keeps it down and the next byte taken (499 left) raises it.
TEST_F(DriverOnASocket, HardwareFlowDropsAndRaisesRtsAtTheExactMarks) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    PortHardwareFlowOn(port_, 4000, 500, 10);
    ASSERT_EQ(PortStatus, 0);
    auto rts_up = [] { return (pc::InByte(0x3F8 + 4) & 0x02) != 0; };
    const struct {
        int waiting;  // the ring's count to reach: by bytes arriving, or by the program taking
        bool rts;
    } steps[] = {
        {3999, true}, {4000, true},  {4001, false},               // filling
        {501, false}, {500, false},  {499, true},   {498, true},  // reading down
        {4000, true}, {4001, false},                              // and once more
    };
    for (const auto& s : steps) {
        int now = port_->InCount;
        if (s.waiting > now) {
            const std::string bytes(size_t(s.waiting - now), 'r');
            ASSERT_EQ(write(sv_[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
            for (int i = 0; i < 100000 && port_->InCount < s.waiting; ++i) Release();
        } else {
            for (uint8_t c = 0; port_->InCount > s.waiting;) PortGetChar(port_, c);
        }
        ASSERT_EQ(port_->InCount, s.waiting);
        EXPECT_EQ(rts_up(), s.rts) << s.waiting << " waiting";
        EXPECT_EQ(port_->RxHeld, !s.rts) << s.waiting << " waiting";
    }
}

}  // namespace
