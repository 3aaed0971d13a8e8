#include "pc/host/line_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/event_loop.h"

namespace pc::host {

std::string SplitAddress(const std::string& where, std::string& addr, std::string& port) {
    size_t colon = where.rfind(':');
    addr = colon == std::string::npos ? "127.0.0.1" : where.substr(0, colon);
    port = colon == std::string::npos ? where : where.substr(colon + 1);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);
    if (addr.empty()) return "empty address before the port";
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoi(port) > 65535)
        return "bad port '" + port + "' (expected a number from 0 to 65535)";
    return {};
}

int OpenListener(const std::string& where, int backlog, std::string& addr, int& port,
                 std::string& error) {
    std::string port_text;
    if (error = SplitAddress(where, addr, port_text); !error.empty()) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(addr.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve '" + addr + "': " + gai_strerror(rc);
        return -1;
    }
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    found->ai_protocol);
    int one = 1;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, backlog) == 0;
    freeaddrinfo(found);
    if (!ok) {
        error = "cannot listen on " + addr + " port " + port_text + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    port = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

std::string ListenAddress(const std::string& addr, int port) {
    bool v6 = addr.find(':') != std::string::npos;
    return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

std::unique_ptr<ListenLine> ListenLine::Open(const std::string& where, bool telnet,
                                             std::string& error) {
    std::string addr;
    int port = 0;
    int fd = OpenListener(where, 1, addr, port, error);
    if (fd < 0) return nullptr;
    std::unique_ptr<ListenLine> line(new ListenLine);
    line->listener_ = fd;
    line->addr_ = addr;
    line->port_ = port;
    line->use_telnet_ = telnet;
    return line;
}

std::string ListenLine::Where() const {
    return ListenAddress(addr_, port_);
}

ListenLine::~ListenLine() {
    if (listener_ >= 0) close(listener_);
}

// The first caller is the one: the listening socket is closed behind it, so a second caller
// is refused by the system, and one that is already queued is reset.
void ListenLine::TryAccept() {
    if (listener_ < 0) return;
    // Close-on-exec: only a child that is told of a line (PC_COMn=fd:N, for an inherited
    // endpoint) gets it. A background job of a batch file must not keep the caller connected
    // after the door, nor read and write the line.
    int fd;
    do fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    close(listener_);
    listener_ = -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Attach(fd, fd, true);
    if (use_telnet_) StartTelnet(ask_terminal_);
}

void ListenLine::Look() {
    if (Listening())
        TryAccept();
    else
        TakeTerminalAnswer();
}

bool ListenLine::WaitForCaller(int timeout_ms) {
    struct Wait final : CallerWait {
        explicit Wait(ListenLine& line) : line(line) {}
        int PollFd() const override { return line.PollFd(); }
        short PollEvents() const override { return line.PollEvents(); }
        void OnPollEvents(short) override { line.TryAccept(); }
        std::string Where() const override { return line.Where(); }
        bool Answered(int64_t) override { return !line.Listening(); }
        int64_t DeadlineNs(int64_t) const override { return -1; }
        std::unique_ptr<Line> Take(std::string&) override { return nullptr; }
        ListenLine& line;
    } wait(*this);
    return WaitAlone(wait, timeout_ms);
}

size_t ListenLine::Read(uint8_t* data, size_t n) {
    TryAccept();
    return StreamLine::Read(data, n);
}

ModemInputs ListenLine::Inputs() {
    TryAccept();
    return StreamLine::Inputs();
}

int ListenLine::PollFd() const {
    return listener_ >= 0 ? listener_ : StreamLine::PollFd();
}

short ListenLine::PollEvents() const {
    return listener_ >= 0 ? POLLIN : StreamLine::PollEvents();
}

}  // namespace pc::host
