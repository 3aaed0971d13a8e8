// A caller in a web browser: the line's own small web server hands out one page (a terminal)
// and its files, and carries the caller's line as a WebSocket at /line, the bytes both ways in
// binary messages. It runs inside the PC's event loop: the server is driven by the same poll
// as every other source, through one descriptor (an epoll set of its sockets). Requests are
// read by http-parser, frames by wslay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/host/line.h"

namespace pc::host {

class WebLine final : public Line {
  public:
    // The largest message a caller may send; a larger one ends the call.
    static constexpr size_t kMessageLimit = 65536;

    ~WebLine() override;
    WebLine(const WebLine&) = delete;
    WebLine& operator=(const WebLine&) = delete;

    // Listens on [ADDR:]PORT (127.0.0.1 without ADDR; port 0 lets the system choose) and
    // serves the page's files from root (empty: the folder installed with the program). Does
    // not wait for the caller.
    static std::unique_ptr<WebLine> Open(const std::string& where, std::string& error,
                                         const std::string& root = {});
    // Where the page's files are for this program: beside it in a build tree, else in the
    // installed tree's data folder; empty when neither has them.
    static std::string DefaultRoot();

    int Port() const;
    // The address and port listened on, as ADDR:PORT ([ADDR]:PORT for IPv6).
    std::string Where() const;
    // A caller's WebSocket is open.
    bool HasCaller() const;
    // Serves what is due: requests and frames that came, connections whose time is up.
    void Look();
    // Serves the page until a caller's WebSocket is open, up to timeout_ms (-1: for ever),
    // on an event loop of its own; true once one is. A signal that ends the program ends the
    // wait.
    bool WaitForCaller(int timeout_ms);
    // After a caller's connection has gone the line takes the next one (the door has one
    // caller and ends; a test takes many); false while the last one is still going.
    bool TakeNextCaller();
    // Serves a connection accepted elsewhere (a test's socket pair) as one from the listener.
    void Adopt(int fd);
    // No connection is open.
    bool Idle() const;
    // The close code the last caller's WebSocket was closed with (ours or theirs), 0 while
    // none was.
    int CloseCode() const;

    size_t Write(const uint8_t* data, size_t n) override;
    size_t Read(uint8_t* data, size_t n) override;
    void SetOutputs(bool dtr, bool rts) override;
    ModemInputs Inputs() override;
    void SetSettings(const LineSettings&) override {}
    void SetBreak(bool) override {}
    int PollFd() const override;
    short PollEvents() const override;
    void SetInputWanted(bool wanted) override;
    void HostEvents(short revents) override;
    bool Paced() const override { return false; }
    int64_t NsToNextEvent() const override;
    bool Flush() override;
    // What the caller's socket has not sent, with the messages waiting for it.
    int64_t QueuedInHost() override;

    struct Server;

  private:
    WebLine();
    std::unique_ptr<Server> server_;
};

}  // namespace pc::host
