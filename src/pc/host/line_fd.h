// Lines over host descriptors: the standard streams, an inherited socket or terminal, a
// serial device, and an accepted TCP caller. The descriptors' own flags are left as they are
// (others may share them): input is polled before it is read and output is written in pieces
// the host has room for, so nothing blocks.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "pc/host/line.h"
#include "pc/host/telnet_filter.h"

namespace pc::host {

class StreamLine : public Line, private TelnetFilter::Callbacks {
  public:
    // A caller on rfd/wfd (the same descriptor, or two); owned descriptors are closed at the
    // end. A terminal is put in raw mode for the line's life.
    StreamLine(int rfd, int wfd, bool owned);
    ~StreamLine() override;
    StreamLine(const StreamLine&) = delete;
    StreamLine& operator=(const StreamLine&) = delete;

    size_t Write(const uint8_t* data, size_t n) override;
    size_t Read(uint8_t* data, size_t n) override;
    void SetOutputs(bool dtr, bool rts) override;
    ModemInputs Inputs() override;
    void SetSettings(const LineSettings&) override {}
    void SetBreak(bool on) override;
    int PollFd() const override;
    short PollEvents() const override;
    void SetInputWanted(bool wanted) override;
    void HostEvents(short revents) override;
    bool Flush() override;
    int64_t QueuedInHost() override;
    void DropQueued() override;
    // A socket, a pipe or a terminal has its bytes as they come, not at a line's speed.
    bool Paced() const override { return false; }

    bool Connected() const { return rfd_ >= 0 && !gone_; }
    // Telnet on this connection from now on: the offers go out at once; with ask_terminal the
    // client is asked for its terminal type and window size too.
    void StartTelnet(bool ask_terminal = false);
    // The wait for a telnet client's answer to the question of its terminal type (with a
    // type, or by refusing), made by the one who waits (the machine's event loop, with its
    // clock's deadline): whether the answer is in, or will never come (no telnet, no caller,
    // too much typed meanwhile); and the step for input on the connection, which takes what
    // came and keeps what the caller typed for the first reads.
    bool TerminalTypeAwaited() const;
    void TakeTerminalAnswer();
    // A line with keys kept from such a wait has them at once.
    int64_t NsToNextEvent() const override { return held_.empty() ? -1 : 0; }
    const TelnetFilter* Telnet() const { return telnet_ ? &*telnet_ : nullptr; }

  protected:
    StreamLine() = default;
    // Takes over a caller's descriptors (an accepted socket, an opened device). A serial
    // device keeps its format (data bits and parity) in raw mode; other terminals pass eight
    // bits as they are.
    void Attach(int rfd, int wfd, bool owned, bool keep_format = false);
    // The caller is gone: no more reads, writes discarded.
    void Lose() { gone_ = true; }
    // What dropping DTR does to this kind of line; true when the caller is gone with it.
    virtual bool HangUp();
    int rfd() const { return rfd_; }
    size_t ReadSome(uint8_t* data, size_t n);

  private:
    enum class Kind { kSocket, kTerminal, kOther };
    size_t WriteSome(const uint8_t* data, size_t n);
    void UpdatePoll();
    // Has the far end gone? A hangup with input still to read waits for the read to meet the
    // end, unless RTS holds the input back, when it counts at once.
    void CheckHangUp();
    short WantedEvents() const;
    void Data(const uint8_t* data, size_t n) override;
    void Send(const uint8_t* data, size_t n) override;

    int rfd_ = -1, wfd_ = -1;
    bool owned_ = false;
    Kind rkind_ = Kind::kOther, wkind_ = Kind::kOther;
    bool tcp_ = false;  // the written descriptor is a TCP connection
    bool terminal_ = false;
    bool gone_ = false;
    // As the UART last set them. A connected line has DTR up as far as it knows, so the
    // UART's first drop of it hangs the caller up.
    bool dtr_ = true;
    bool rts_ = true;
    bool input_wanted_ = true;
    bool hangup_checked_ = false;  // the far end was looked at once, at the start
    bool hangup_seen_ = false;     // a hangup with input left: the descriptor is not polled
    bool out_blocked_ = false;     // the host took fewer bytes than offered
    std::optional<TelnetFilter> telnet_;
    // Bytes taken from the door, or telnet answers, that the host has not taken yet.
    std::string pending_;
    // Data the telnet filter gave outside a Read (keys typed while the terminal type was
    // awaited), for the next reads.
    std::string held_;
    // Where the telnet filter puts the door's data during a Read.
    uint8_t* read_out_ = nullptr;
    size_t read_len_ = 0;
    std::optional<termios> saved_termios_;
    // When input and output are two host files, one descriptor to wait on for both.
    int epoll_fd_ = -1;
    int epoll_in_ = 0, epoll_out_ = 0;  // events registered for rfd and wfd
};

// A serial device's input with its receive errors marked (PARMRK): 377 377 is the byte 377,
// 377 0 X is X received with a parity or framing error (the host does not say which), 377 0 0
// is also how a break arrives. Keeps its place between reads.
class MarkedInput {
  public:
    // Decodes n raw bytes into data and errors (kRx* bits); returns how many came out.
    size_t Decode(const uint8_t* raw, size_t n, bool parity, uint8_t* data, uint8_t* errors);

  private:
    int state_ = 0;  // bytes of a mark seen: 0, 1 (377) or 2 (377 0)
};

// The speed (when it is a standard one; others leave the speed as it is), data bits, parity and
// stop bits of a serial device's settings.
void ApplyLineSettings(termios& t, const LineSettings& settings);

// A serial device: the modem lines are real, and DTR is the device's own.
std::unique_ptr<Line> OpenTtyLine(const std::string& device, std::string& error);

}  // namespace pc::host
