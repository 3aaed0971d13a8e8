// The fixtures of the transfer tests: a machine whose COM1 is one end of a socket pair, with
// the kit's port open on it through the UART driver; the test has the other end, sv_[0].
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "comm/port_ops.h"
#include "door/units.h"
#include "pc/machine.h"
#include "support/test_pc.h"

class PortOnSocket : public ::testing::Test {
  protected:
    // The machine as c says (its clock, say), with COM1 on the socket pair.
    void OpenPort(pc::MachineConfig c) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        c.com[1] = "fd:" + std::to_string(sv_[1]);
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
        PortOpen(port_, 0, 8192, 8192);
        ASSERT_EQ(PortStatus, 0);
    }
    // What a protocol on the port made goes before this.
    void ClosePort() {
        if (port_) PortClose(port_);
        port_ = nullptr;
        machine_.reset();
        for (int& fd : sv_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    int sv_[2] = {-1, -1};
    std::unique_ptr<pc::Machine> machine_;
    PortHandle port_ = nullptr;
};
