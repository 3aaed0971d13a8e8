// The door inside the benchmark's own process: a PC whose COM1 is one end of a socket pair
// (or a line the benchmark gives), headless, the units started and the caller's port open in
// remote mode, as the door's start leaves them: through the UART driver, or with fossil
// through the PC's resident FOSSIL and the FOSSIL driver. The benchmark plays the caller at the
// other end. One at a time: the PC is the process's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "comm/fossil_driver.h"
#include "comm/port_ops.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/units.h"
#include "pc/host/console.h"
#include "pc/host/line.h"
#include "pc/machine.h"

// A line that takes everything it is given at once and only counts it: what the PC costs with
// no host in the way. It is gathered for as a host line is.
class CountingLine final : public pc::host::Line {
  public:
    explicit CountingLine(std::shared_ptr<uint64_t> taken) : taken_(std::move(taken)) {}
    size_t Write(const uint8_t*, size_t n) override {
        *taken_ += n;
        return n;
    }
    size_t Read(uint8_t*, size_t) override { return 0; }
    void SetOutputs(bool, bool) override {}
    pc::host::ModemInputs Inputs() override { return {}; }
    void SetSettings(const pc::host::LineSettings&) override {}
    void SetBreak(bool) override {}

  private:
    std::shared_ptr<uint64_t> taken_;
};

class InProcessDoor {
  public:
    // wiring: options after the socket pair's endpoint (",profile=vt-utf8").
    explicit InProcessDoor(std::unique_ptr<pc::host::Line> line = nullptr, bool fossil = false,
                           const std::string& wiring = "") {
        pc::MachineConfig c;
        c.fossil = fossil;
        if (line) {
            c.com_lines[1] = std::move(line);
        } else {
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0) return;
            c.com[1] = "fd:" + std::to_string(sv_[1]) + wiring;
        }
        c.console = "none";
        c.console_impl = pc::host::MakeHeadlessConsole();
        c.program_path = "/usr/local/bin/speedgate";
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
        LocalMode = false;
        CarrierChecking = true;
        AnsiMode = true;
        if (fossil) BindFossilDriver();
        PortOpen(CallerPort, 0, 5000, 5000);
        if (PortStatus != 0) {
            std::fprintf(stderr, "the port did not open: %u\n", PortStatus);
            return;
        }
        if (fossil) PortSetOptions(CallerPort, FossilPortOptions);
        PortSetDTR(CallerPort, true);
        PortSetRTS(CallerPort, true);
        open_ = true;
    }
    ~InProcessDoor() {
        if (open_) PortClose(CallerPort);
        machine_.reset();
        for (int fd : sv_)
            if (fd >= 0) close(fd);
    }
    InProcessDoor(const InProcessDoor&) = delete;
    InProcessDoor& operator=(const InProcessDoor&) = delete;

    bool ok() const { return open_; }
    int caller_fd() const { return sv_[0]; }  // -1 on a line the benchmark gave

  private:
    int sv_[2] = {-1, -1};
    std::unique_ptr<pc::Machine> machine_;
    bool open_ = false;
};
