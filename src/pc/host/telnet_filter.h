// The telnet side of a TCP caller: the bytes a client sends, parsed one at a time into the
// keys the door reads and the answers the client gets, and the door's bytes escaped on the way
// out. The filter keeps its place between calls, so a command split across reads is parsed as
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc::host {

namespace telnet {
constexpr uint8_t kSe = 240, kNop = 241, kBrk = 243, kSb = 250, kWill = 251, kWont = 252, kDo = 253,
                  kDont = 254, kIac = 255;
constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kTerminalType = 24,
                  kWindowSize = 31;
// TERMINAL-TYPE subnegotiation: the client IS, we SEND.
constexpr uint8_t kIs = 0, kSend = 1;
}  // namespace telnet

class TelnetFilter {
  public:
    // Where the parsed bytes go: data for the door, and bytes to send back to the client.
    struct Callbacks {
        virtual ~Callbacks() = default;
        virtual void Data(const uint8_t* data, size_t n) = 0;
        virtual void Send(const uint8_t* data, size_t n) = 0;
    };

    // A subnegotiation longer than this has lost its end: the filter gives it up and reads
    // what follows as data again, so a broken client cannot swallow every key after it.
    static constexpr size_t kSubnegotiationLimit = 64;
    // Answers given for one side of one option; a client asking more is not answered.
    static constexpr uint8_t kAnswerLimit = 4;

    explicit TelnetFilter(Callbacks& callbacks) : cb_(callbacks) {}

    // The offers made when a caller connects: we echo, go-ahead suppressed both ways, binary
    // both ways, so that a file passes unchanged. The answers are then expected, not answered.
    // With ask_terminal the client is also asked for its terminal type and its window size.
    void Start(bool ask_terminal = false);
    // Bytes from the client.
    void Push(const uint8_t* data, size_t n);
    // Door bytes to the wire: IAC doubled; while the client has not agreed to receive binary, a
    // CR not followed by LF goes out as CR NUL as the network terminal has it.
    void Escape(const uint8_t* data, size_t n, std::string& out);

    // Whether an option is on, on our side (WILL) or the client's (DO).
    bool LocalEnabled(uint8_t option) const { return us_[option].enabled; }
    bool RemoteEnabled(uint8_t option) const { return him_[option].enabled; }

    // The terminal type the client announced (printable ASCII, at most kTypeLimit characters),
    // empty while none came.
    const std::string& TerminalType() const { return terminal_type_; }
    // The client has answered the question of its terminal type: with a type, or by refusing
    // the option. Always true when the filter did not ask.
    bool TerminalTypeSettled() const { return type_settled_; }
    // The client's window size in characters, 0 while it has not said.
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    static constexpr size_t kTypeLimit = 40;

  private:
    enum class State { kData, kIac, kOption, kSb, kSbIac };
    struct Option {
        bool enabled = false;
        bool asked = false;   // we sent the request and wait for the answer
        uint8_t answers = 0;  // sent for the client's requests
    };

    void Command(uint8_t verb, uint8_t option);
    void Subnegotiation();
    void OptionChanged(bool ours, uint8_t option);
    void Reply(uint8_t verb, uint8_t option);
    void Emit(uint8_t b) { cb_.Data(&b, 1); }

    Callbacks& cb_;
    State state_ = State::kData;
    uint8_t verb_ = 0;
    size_t sb_length_ = 0;
    uint8_t sb_[kSubnegotiationLimit] = {};  // the subnegotiation being read, doubled IAC single
    bool ask_terminal_ = false;
    bool type_settled_ = true;
    std::string terminal_type_;
    int columns_ = 0, rows_ = 0;
    bool after_cr_ = false;      // input: the last data byte was CR
    bool out_after_cr_ = false;  // output: the last byte sent was CR (NUL still owed unless LF)
    Option us_[256];
    Option him_[256];
};

}  // namespace pc::host
