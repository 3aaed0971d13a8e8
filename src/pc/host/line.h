// The host's side of a serial line: what a UART model talks to. A line carries bytes both
// ways and the modem lines; it is a socket, a terminal, a serial device or a test double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pc/host/event_loop.h"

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
    friend bool operator==(const ModemInputs&, const ModemInputs&) = default;
};

// The UART's outputs toward the line.
struct ModemOutputs {
    bool dtr = true;
    bool rts = true;
    friend bool operator==(const ModemOutputs&, const ModemOutputs&) = default;
};

inline bool operator==(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_bits == b.stop_bits;
}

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
    // A break on the line from on until off (the frontend holds it for one character time at
    // least).
    virtual void SetBreak(bool on) = 0;
    // What the line is set to of its own before the UART says anything: a serial device's
    // speed and format and its DTR and RTS, which the open of a port must not change. Empty
    // where the line has none (a socket has no speed; its DTR is up while it is connected).
    virtual std::optional<LineSettings> CurrentSettings() const { return std::nullopt; }
    virtual std::optional<ModemOutputs> CurrentOutputs() const { return std::nullopt; }

    // For the event loop: a descriptor to wait on and the events wanted (input unless held
    // back by RTS or not wanted, output while bytes wait for room), or -1.
    virtual int PollFd() const { return -1; }
    virtual short PollEvents() const { return 0; }
    // Whether the frontend has room for input: while it has none the line does not ask for
    // it, and the host keeps the bytes.
    virtual void SetInputWanted(bool wanted) { (void)wanted; }
    // What the event loop's poll found on the descriptor: a hangup shows here first.
    virtual void HostEvents(short revents) { (void)revents; }
    // True when asking the host costs a system call (a socket, a device): the frontend then
    // gathers what is sent and asks for input at most every so often between waits. A line
    // in memory answers false: it is asked at every look and takes each byte at once.
    virtual bool AsksTheHost() const { return true; }
    // True when bytes arrive at the line's speed, as from a serial device or a modem: the UART
    // then times the end of a burst in character times. Bytes on a socket or a pipe come as
    // the host has them: a burst has ended when the host has no more.
    virtual bool Paced() const { return true; }
    // Nanoseconds until the line has something without new host events (a test double's
    // latency), or -1.
    virtual int64_t NsToNextEvent() const { return -1; }
    // What the line itself still holds for the caller (escaped bytes, telnet answers) goes to
    // the host as far as it takes it now; true when nothing is left. The frontend waits for
    // room when the port is being let go.
    virtual bool Flush() { return true; }
    // A file transfer starts (on) or ends on the line, as the program's transfer framework
    // says: while it runs, a line that translates for the caller's terminal (a terminal
    // profile) passes the bytes untouched both ways. The frontend calls it in the order of
    // the bytes, after the last byte sent before the change.
    virtual void TransferRunning(bool on) { (void)on; }
    // How much of what the line took the host has not yet sent toward the caller (a socket's
    // send queue, a terminal's output queue, and what the line itself still holds), in the
    // host's own count, which may include its bookkeeping; -1 where the host cannot say.
    virtual int64_t QueuedInHost() { return -1; }
    // The program has let its output go: what the line and the host still hold for the caller
    // and can take back goes too (a terminal's output queue; what a socket has taken stays
    // on its way).
    virtual void DropQueued() {}
};

enum class TerminalProfile;

// A line from a PC_COMn value: stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT,
// telnet:[ADDR:]PORT, web:[ADDR:]PORT (a page with a terminal, the line over a WebSocket). Null
// with the reason in error when it cannot be opened. A listening endpoint waits for its caller
// here, and first tells waiting where it listens ("127.0.0.1:2323"). The line has the terminal
// profile given (terminal_profile.h); on telnet: the caller's terminal type and screen size are
// asked for, auto waits up to a second for the type, and told hears what the caller's client
// said ("terminal xterm-256color, 80x25, profile vt-utf8").
std::unique_ptr<Line> OpenLine(const std::string& endpoint, std::string& error,
                               const std::function<void(const std::string&)>& waiting = {});
std::unique_ptr<Line> OpenLine(const std::string& endpoint, TerminalProfile profile,
                               std::string& error,
                               const std::function<void(const std::string&)>& waiting,
                               const std::function<void(const std::string&)>& told);

// A caller's line on a descriptor inherited from the board: a terminal device with its modem
// lines when serial is set, else a socket; the descriptor stays open at the end, as an fd:N
// endpoint's does.
std::unique_ptr<Line> OpenInheritedLine(int fd, bool serial, std::string& error);
// A listening endpoint's wait for its caller, as a source of the PC's event loop: the
// machine polls it with every other source (the signals, the sysop's terminal, the other
// lines) and with deadlines on the PC's clock, so that a virtual clock drives it as it
// drives every other wait.
class CallerWait : public EventSource {
  public:
    // Where the caller is awaited, for the sysop's note ("127.0.0.1:2323", "http://...:80/").
    virtual std::string Where() const = 0;
    // The wait is over as of now_ns (the PC's clock): the caller is connected and, where
    // the profile waits for it, the telnet client has said what its terminal is or the time
    // for that (a second from the connection) has passed.
    virtual bool Answered(int64_t now_ns) = 0;
    // When the wait has to be looked at without a host event (the end of the wait for the
    // terminal type, a web connection's time limits), on the PC's clock; -1 for never.
    virtual int64_t DeadlineNs(int64_t now_ns) const = 0;
    // The connected line with its profile, or null with the reason in error when no caller
    // came (a signal ended the wait).
    virtual std::unique_ptr<Line> Take(std::string& error) = 0;
};
using LineAnswer = std::unique_ptr<CallerWait>;
// OpenLine for a program that waits for its caller only once it reaches for the port: a
// listening endpoint (listen:, telnet:, web:) is bound here, so that a port in use fails at
// once, and answer is set to the wait (null is returned, with no error); any other endpoint
// opens as OpenLine opens it, answer empty. told hears what a telnet client said of its
// terminal once the wait is over.
std::unique_ptr<Line> OpenLineToAnswer(const std::string& endpoint, TerminalProfile profile,
                                       std::string& error,
                                       const std::function<void(const std::string&)>& told,
                                       LineAnswer& answer);
// Waits in loop (with its clock) until the wait is answered, a signal that ends the program
// comes or the clock reaches until_ns (-1: no limit); true when it was answered.
bool AwaitCaller(EventLoop& loop, CallerWait& wait, int64_t until_ns = -1);
// The wait for a caller on an event loop of its own and the host's clock, for a line opened
// outside a machine (OpenLine, a test's listening line): true once the wait was answered;
// false after timeout_ms (-1: no limit) or when a signal that ends the program came.
bool WaitAlone(CallerWait& wait, int timeout_ms);
// The line of a port whose caller has not been answered yet: no carrier, nothing to read,
// what is written goes nowhere, a socket's timing (not paced).
std::unique_ptr<Line> MakeUnansweredLine();

}  // namespace pc::host
