// What a flush of the port's output leaves on a real host line whose caller reads nothing: the
// UART driver (its FIFO on, as the door's start leaves it) or the FOSSIL driver, the PC's
// device, its line and a socket pair or a pseudo-terminal, on the host's clock. A real UART
// holds a few bytes once they leave the driver; the host line holds little more: the flush
// takes back what the line gathered and what a terminal's queue holds, and a socket is given
// only a small bound of what it has not sent. So the bytes that still reach the caller after
// the flush are a few kilobytes, not what the program handed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "comm/fossil_driver.h"
#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/machine.h"
#include "support/test_pc.h"

namespace {

struct FlushCase {
    const char* what;
    bool fossil;
    bool pty;
};

class FlushOutOnALine : public ::testing::TestWithParam<FlushCase> {
  protected:
    void TearDown() override {
        if (port_) PortClose(port_);
        machine_.reset();
        for (int fd : {door_, caller_})
            if (fd >= 0) close(fd);
    }
    void Boot() {
        const FlushCase& c = GetParam();
        if (c.pty) {
            ASSERT_EQ(openpty(&door_, &caller_, nullptr, nullptr, nullptr), 0);
            termios t{};
            tcgetattr(caller_, &t);
            cfmakeraw(&t);
            tcsetattr(caller_, TCSANOW, &t);
        } else {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            caller_ = sv[0];
            door_ = sv[1];
        }
        pc::MachineConfig m = testpc::HeadlessConfig();
        m.clock.reset();
        m.fossil = c.fossil;
        m.com[1] = "fd:" + std::to_string(door_);
        machine_ = std::make_unique<pc::Machine>(std::move(m));
        StartUnits();
        if (c.fossil) BindFossilDriver();
        if (!c.fossil && !FifoEnabled(PortTable[0].Base)) SetFifo(PortTable[0].Base, true, 8);
        PortOpen(port_, 0, 5000, 5000);
        ASSERT_EQ(PortStatus, 0);
        // The FOSSIL's free room as it is, so that the test can fill it.
        if (c.fossil) PortSetOptions(port_, FossilPortOptions | port_option::kFossilRawFree);
        PortSetDTR(port_, true);
        PortSetRTS(port_, true);
    }
    // Everything the caller's side has, until "END" came or a few seconds passed.
    std::string CallerReadsToTheEnd() {
        std::string got;
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.find("END") == std::string::npos && std::chrono::steady_clock::now() < until) {
            GiveTimeSlice();
            for (pollfd p{caller_, POLLIN, 0}; poll(&p, 1, 1) > 0;) {
                ssize_t n = read(caller_, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
        }
        return got;
    }

    int door_ = -1, caller_ = -1;
    std::unique_ptr<pc::Machine> machine_;
    PortHandle port_ = nullptr;
};

TEST_P(FlushOutOnALine, WhatReachesTheCallerAfterAFlushIsAFewKilobytes) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    // As much as the port takes in a while, the caller reading nothing: the ring, the device,
    // the line and the host fill as far as they take it. The while is longer on a busy machine
    // until more than the test needs has been handed over.
    const std::string piece(500, 'x');
    size_t handed = 0;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        auto elapsed = Clock::now() - start;
        if (handed >= 60000 || elapsed >= std::chrono::seconds(10)) break;
        if (handed > 10000 && elapsed >= std::chrono::milliseconds(300)) break;
        if (PortOutFree(port_) > piece.size()) {
            PortPutString(port_, piece);
            handed += piece.size();
        }
        GiveTimeSlice();
    }
    ASSERT_GT(handed, 10000u);
    PortFlushOut(port_);
    PortPutString(port_, "END");
    std::string got = CallerReadsToTheEnd();
    ASSERT_NE(got.find("END"), std::string::npos) << got.size() << " bytes came";
    size_t before = got.find("END");
    EXPECT_EQ(got.find_first_not_of('x'), before);
    // The bound's start, and what the UART itself holds.
    EXPECT_LE(before, 4096u + 16) << "of " << handed << " handed over";
}

INSTANTIATE_TEST_SUITE_P(Paths, FlushOutOnALine,
                         ::testing::Values(FlushCase{"uart_socket", false, false},
                                           FlushCase{"uart_pty", false, true},
                                           FlushCase{"fossil_socket", true, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
