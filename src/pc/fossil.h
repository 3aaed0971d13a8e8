// A resident FOSSIL: the serial-port driver interface on INT 14h, serving the COM ports
// that have lines. Each port has its own receive and transmit buffers and its own flow
// control (XON/XOFF either way, CTS/RTS); its bytes go straight to the line's frontend, the
// same host line the port's UART model drives.
//
// A port belongs to the FOSSIL from its initialisation (04h) to its deinitialisation (05h),
// as a resident driver takes the UART under it: meanwhile the UART model stays on the bus
// but is cut off from the line (its transmitter holds what it is given, it hears nothing),
// so the two never drive the line at the same time. At 05h the UART takes the line back with
// the speed, format and DTR that the FOSSIL left on it, as a driver leaves the registers.
//
// Functions: 00h set line, 01h send (waits for room), 02h receive (waits for a byte), 03h
// status, 04h initialise (AX = 1954h), 05h deinitialise, 06h DTR, 08h wait until sent, 09h
// and 0Ah purge, 0Bh send without waiting, 0Ch peek, 0Fh flow control, 18h and 19h block
// read and write, 1Bh driver information. Every wait goes through the machine's waiting, so
// the line's events arrive meanwhile and an idle wait uses no processor. A port number the
// FOSSIL does not serve, or a function it does not know, leaves AX as it was (a block call
// there moves nothing and answers 0).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pc/cpu.h"
#include "pc/host/device_frontend.h"

namespace pc {

class Machine;
class Uart;

class Fossil {
  public:
    static constexpr size_t kReceiveSize = 4096;
    static constexpr size_t kTransmitSize = 4096;
    // With XON/XOFF or RTS on the receive side, the far end is held when the receive buffer
    // holds this much, and let go again when it is down to kLowMark.
    static constexpr size_t kHighMark = kReceiveSize * 3 / 4;
    static constexpr size_t kLowMark = kReceiveSize / 4;
    // Where the driver's name lives, for 1Bh.
    static constexpr FarPtr kIdent{0xF000, 0xFF80};

    struct Line {
        int com;  // 1..8
        host::DeviceFrontend* frontend;
        Uart* uart;  // the UART model on the same line
    };
    Fossil(Machine& machine, std::vector<Line> lines);
    ~Fossil();
    Fossil(const Fossil&) = delete;
    Fossil& operator=(const Fossil&) = delete;

    void Int14(Registers& r);

    // What the transmit buffers hold goes to the lines as far as they have room and flow
    // control lets it. True while bytes wait that could go (none held back by flow control).
    bool Pump();
    // Bytes the program has taken from the receive buffers, ever (the time-slice release
    // counts a program that has just taken input as busy).
    uint64_t BytesTaken() const { return bytes_taken_; }
    // Received bytes dropped because a buffer was full, ever, on port com.
    uint64_t Dropped(int com) const;

  private:
    class Port;
    Port* PortFor(const Registers& r) const;
    // Every call but a byte that goes at once.
    [[gnu::noinline]] void Serve(Registers& r);

    Machine& machine_;
    std::array<std::unique_ptr<Port>, 8> ports_;
    // Each port while a byte it is given can go straight to the line, else nullptr.
    std::array<Port*, 8> at_once_{};
    uint64_t bytes_taken_ = 0;
};

}  // namespace pc
