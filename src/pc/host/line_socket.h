// A TCP caller: a listening endpoint that takes the first caller, and telnet on top of it.
#pragma once

#include <memory>
#include <string>

#include "pc/host/line_fd.h"

namespace pc::host {

// [ADDR:]PORT, ADDR possibly an IPv6 address in brackets, into its parts (127.0.0.1 without
// ADDR); the reason when it is not one, else empty.
std::string SplitAddress(const std::string& where, std::string& addr, std::string& port);
// A non-blocking listening socket on [ADDR:]PORT (close-on-exec, so that no child keeps it),
// with the address and the port it has (the one chosen for port 0); -1 with the reason in
// error.
int OpenListener(const std::string& where, int backlog, std::string& addr, int& port,
                 std::string& error);
// ADDR:PORT, or [ADDR]:PORT for an IPv6 address.
std::string ListenAddress(const std::string& addr, int port);

class ListenLine final : public StreamLine {
  public:
    ~ListenLine() override;

    // Binds and listens on [ADDR:]PORT (127.0.0.1 without ADDR; port 0 lets the system
    // choose). Does not wait: until a caller connects there is no carrier, and the line waits
    // on the listening socket.
    static std::unique_ptr<ListenLine> Open(const std::string& where, bool telnet,
                                            std::string& error);

    // A telnet caller is asked for its terminal type and window size as well (the offers
    // at connect, StreamLine::StartTelnet).
    void AskForTerminal() { ask_terminal_ = true; }
    // The port listened on (the one chosen for port 0).
    int Port() const { return port_; }
    // The address and port listened on, as ADDR:PORT ([ADDR]:PORT for IPv6).
    std::string Where() const;
    // No caller has been taken yet.
    bool Listening() const { return listener_ >= 0; }
    // What a wait for the caller does when its descriptor is ready: the caller is taken;
    // after that, a telnet client's answers to the question of its terminal are.
    void Look();
    // Waits up to timeout_ms (-1: for ever) for the caller, on an event loop of its own;
    // true once one is connected. A signal that ends the program ends the wait.
    bool WaitForCaller(int timeout_ms);

    size_t Read(uint8_t* data, size_t n) override;
    ModemInputs Inputs() override;
    int PollFd() const override;
    short PollEvents() const override;

  private:
    ListenLine() = default;
    void TryAccept();

    int listener_ = -1;
    int port_ = 0;
    std::string addr_;
    bool use_telnet_ = false;
    bool ask_terminal_ = false;
};

}  // namespace pc::host
