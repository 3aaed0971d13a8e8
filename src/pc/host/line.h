// The host's side of a serial line: what a UART model talks to. A line carries bytes both
// ways and the modem lines; it is a socket, a terminal, a serial device or a test double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace pc::host {

struct LineSettings {
    uint32_t baud = 0;  // 0: unknown (the line has no speed of its own)
    uint8_t data_bits = 8;
    char parity = 'N';  // N, O, E, M, S
    uint8_t stop_bits = 1;
};

// Receive errors that a byte may arrive with, with the bits of the UART's line status.
inline constexpr uint8_t kRxParityError = 0x04;
inline constexpr uint8_t kRxFramingError = 0x08;
inline constexpr uint8_t kRxBreak = 0x10;  // a received break, as one byte 0

// The modem inputs as the UART's modem status register sees them.
struct ModemInputs {
    bool cts = true;
    bool dsr = true;
    bool ri = false;
    bool dcd = true;  // carrier: the modem line on a device, an open connection elsewhere
};

class Line {
  public:
    virtual ~Line() = default;

    // Bytes toward the caller. Returns how many the host took now (fewer, or 0, when its
    // buffer is full); a line that is gone takes and discards everything.
    virtual size_t Write(const uint8_t* data, size_t n) = 0;
    // Bytes from the caller, up to n; 0 when nothing is waiting. Never blocks.
    virtual size_t Read(uint8_t* data, size_t n) = 0;
    // The same with the receive errors of each byte (errors[i] for data[i], kRx* bits): a
    // serial device reports parity and framing errors and breaks; other lines have none.
    virtual size_t ReadWithErrors(uint8_t* data, uint8_t* errors, size_t n) {
        size_t got = Read(data, n);
        std::memset(errors, 0, got);
        return got;
    }
    // DTR and RTS from the UART. Dropping DTR on a device drops the real DTR; elsewhere it
    // hangs the caller up. RTS low holds input back on the host side.
    virtual void SetOutputs(bool dtr, bool rts) = 0;
    virtual ModemInputs Inputs() = 0;
    virtual void SetSettings(const LineSettings& settings) = 0;
    virtual void SendBreak(int64_t ns) = 0;

    // For the time-slice release: a descriptor to wait on and the events wanted (input
    // unless held back by RTS, output while bytes wait for room), or -1.
    virtual int PollFd() const { return -1; }
    virtual short PollEvents() const { return 0; }
    // True when asking the host costs a system call (a socket, a device): the UART then
    // gathers what it sends and asks for input at most every so often, not at every safe
    // point. A line in memory answers false and is served at once.
    virtual bool AsksTheHost() const { return true; }
    // Nanoseconds until the line has something without new host events (a test double's
    // latency), or -1.
    virtual int64_t NsToNextEvent() const { return -1; }
    // What the line itself still holds for the caller goes out, waiting for room up to ns:
    // the port is being let go. Returns true when nothing is left.
    virtual bool Drain(int64_t ns) {
        (void)ns;
        return true;
    }
};

// A line from a PC_COMn value: stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT,
// telnet:[ADDR:]PORT. Null with the reason in error when it cannot be opened.
std::unique_ptr<Line> OpenLine(const std::string& endpoint, std::string& error);

}  // namespace pc::host
