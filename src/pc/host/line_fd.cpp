#include "pc/host/line_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/host/event_loop.h"

namespace pc::host {

namespace {

// A terminal or pipe that poll calls writable takes at least this much without blocking
// (a pipe at least PIPE_BUF, a terminal far more than its wake-up mark).
constexpr size_t kWritePiece = 256;
// Telnet answers waiting for room beyond this stop the line being read, so a client that
// floods requests and reads nothing cannot make them grow.
constexpr size_t kPendingLimit = 4096;

bool IsSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A TCP connection: its send queue counts what is on the way to the far end as well as what
// has not left.
bool IsTcp(int fd) {
    int protocol = 0;
    socklen_t len = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

bool SameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return a == b || (fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
                      sa.st_ino == sb.st_ino);
}

bool Ready(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && p.revents;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the program: it is
// held back for the call, and taken if this write caused it, so the error comes as EPIPE.
ssize_t WriteNoSignal(int fd, const uint8_t* data, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r = write(fd, data, n);
    int saved = errno;
    if (r < 0 && errno == EPIPE && !was_pending) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

void MakeRaw(termios& t, bool keep_format) {
    // The caller's bytes pass as they are: no echo, no line editing, no signals from the
    // caller's Ctrl-C, no CR and NL changed, no flow control by XON/XOFF (the door's own
    // driver does flow control). A serial device keeps the data bits and parity it has.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    if (!keep_format) t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
    t.c_cflag |= CREAD;
    // One byte at least, so that a read after poll returning 0 means a hangup.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

StreamLine::StreamLine(int rfd, int wfd, bool owned) {
    Attach(rfd, wfd, owned);
}

void StreamLine::Attach(int rfd, int wfd, bool owned, bool keep_format) {
    rfd_ = rfd;
    wfd_ = wfd;
    owned_ = owned;
    rkind_ = IsSocket(rfd) ? Kind::kSocket : isatty(rfd) ? Kind::kTerminal : Kind::kOther;
    wkind_ = IsSocket(wfd) ? Kind::kSocket : isatty(wfd) ? Kind::kTerminal : Kind::kOther;
    tcp_ = wkind_ == Kind::kSocket && IsTcp(wfd);
    terminal_ = rkind_ == Kind::kTerminal;
    if (terminal_) {
        termios saved{};
        if (tcgetattr(rfd_, &saved) == 0) {
            saved_termios_ = saved;
            termios raw = saved;
            MakeRaw(raw, keep_format);
            tcsetattr(rfd_, TCSANOW, &raw);
        }
    }
    if (!SameFile(rfd_, wfd_)) {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        UpdatePoll();
    }
}

StreamLine::~StreamLine() {
    if (rfd_ >= 0 && saved_termios_) tcsetattr(rfd_, TCSANOW, &*saved_termios_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (owned_) {
        if (wfd_ >= 0 && wfd_ != rfd_) close(wfd_);
        if (rfd_ >= 0) close(rfd_);
    }
}

void StreamLine::StartTelnet(bool ask_terminal) {
    telnet_.emplace(static_cast<TelnetFilter::Callbacks&>(*this));
    telnet_->Start(ask_terminal);
    Flush();
    UpdatePoll();
}

bool StreamLine::TerminalTypeAwaited() const {
    return !telnet_ || telnet_->TerminalTypeSettled() || !Connected() ||
           held_.size() >= kPendingLimit;
}

void StreamLine::TakeTerminalAnswer() {
    Flush();
    uint8_t raw[4096];
    if (size_t k = ReadSome(raw, sizeof raw); k > 0 && telnet_) telnet_->Push(raw, k);
    Flush();
    UpdatePoll();
}

void StreamLine::Data(const uint8_t* data, size_t n) {
    if (!read_out_) {
        held_.append(reinterpret_cast<const char*>(data), n);
        return;
    }
    std::memcpy(read_out_ + read_len_, data, n);
    read_len_ += n;
}

void StreamLine::Send(const uint8_t* data, size_t n) {
    pending_.append(reinterpret_cast<const char*>(data), n);
}

size_t StreamLine::ReadSome(uint8_t* data, size_t n) {
    ssize_t r;
    if (rkind_ == Kind::kSocket) {
        do r = recv(rfd_, data, n, MSG_DONTWAIT);
        while (r < 0 && errno == EINTR);
    } else {
        if (!Ready(rfd_, POLLIN)) return 0;
        do r = read(rfd_, data, n);
        while (r < 0 && errno == EINTR);
    }
    if (r > 0) return size_t(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // End of file, EIO from a terminal that was hung up, a reset connection: no carrier.
    Lose();
    return 0;
}

size_t StreamLine::WriteSome(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n && !gone_) {
        ssize_t r;
        if (wkind_ == Kind::kSocket) {
            r = send(wfd_, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (!Ready(wfd_, POLLOUT)) break;
            r = WriteNoSignal(wfd_, data + done, std::min(n - done, kWritePiece));
        }
        if (r > 0) {
            done += size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            Lose();
        }
    }
    return done;
}

bool StreamLine::Flush() {
    if (pending_.empty()) return true;
    size_t k = WriteSome(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    if (gone_) {
        pending_.clear();
        return true;
    }
    pending_.erase(0, k);
    return pending_.empty();
}

int64_t StreamLine::QueuedInHost() {
    if (!Connected()) return -1;
    int queued = 0;
    // A local socket's send queue (what the far end has not read yet, with the host's
    // bookkeeping of it); of a TCP connection's, what has not been sent yet: what was sent
    // and waits to be acknowledged is on the network, and a far end that acknowledges late
    // (a delayed acknowledgement holds off 40 ms and more) would hold the door's output back
    // that long, over and over, though all it sent has arrived. A terminal's or a serial
    // device's output queue (a pseudo-terminal's is always empty: the host keeps its bytes on
    // the other side); a pipe's unread bytes.
    unsigned long request = tcp_                        ? SIOCOUTQNSD
                            : wkind_ == Kind::kSocket   ? SIOCOUTQ
                            : wkind_ == Kind::kTerminal ? TIOCOUTQ
                                                        : FIONREAD;
    if (ioctl(wfd_, request, &queued) != 0) return -1;
    return int64_t(queued) + int64_t(pending_.size());
}

void StreamLine::DropQueued() {
    if (!Connected()) return;
    if (wkind_ == Kind::kTerminal) tcflush(wfd_, TCOFLUSH);
    // Telnet's own answers are among the escaped bytes, and a cut sequence would spoil the
    // connection: with telnet they still go.
    if (!telnet_) pending_.clear();
}

size_t StreamLine::Write(const uint8_t* data, size_t n) {
    if (!Connected()) return n;
    size_t taken;
    if (!Flush()) {
        taken = 0;
    } else if (!telnet_) {
        taken = WriteSome(data, n);
    } else {
        // Escaped in pieces, so that what the door hands over and the host has no room for
        // stays small; the door keeps the rest. While the host takes each piece whole the next
        // goes at once, as on a raw line: a line that took only a piece would be waited on as
        // a host with no room, and a caller's keys answered at the pace of the waits.
        taken = 0;
        while (taken < n && pending_.empty() && !gone_) {
            size_t piece = std::min(n - taken, kPendingLimit / 4);
            telnet_->Escape(data + taken, piece, pending_);
            taken += piece;
            Flush();
        }
    }
    if (gone_) return n;
    bool blocked = taken < n;
    if (blocked != out_blocked_) {
        out_blocked_ = blocked;
        UpdatePoll();
    }
    return taken;
}

size_t StreamLine::Read(uint8_t* data, size_t n) {
    if (!Connected() || !rts_ || n == 0) return 0;
    size_t got = 0;
    if (!held_.empty()) {
        got = std::min(n, held_.size());
        std::memcpy(data, held_.data(), got);
        held_.erase(0, got);
    } else if (!telnet_) {
        got = ReadSome(data, n);
    } else {
        Flush();
        // As much as a raw line reads at once: telnet takes bytes out, never adds any.
        uint8_t raw[4096];
        // Negotiation takes no room in the door's buffer: read on while it was all there was.
        while (!gone_ && got == 0 && pending_.size() <= kPendingLimit) {
            size_t k = ReadSome(raw, std::min(n, sizeof raw));
            if (k == 0) break;
            read_out_ = data;
            read_len_ = 0;
            telnet_->Push(raw, k);
            got = read_len_;
            read_out_ = nullptr;
            Flush();
        }
    }
    UpdatePoll();
    return got;
}

void StreamLine::SetOutputs(bool dtr, bool rts) {
    bool drop = dtr_ && !dtr;
    bool held = rts_ && !rts;
    dtr_ = dtr;
    rts_ = rts;
    if (drop && Connected() && HangUp()) Lose();
    // A hangup seen while input waited counts at once now that RTS holds the input back.
    if (held && hangup_seen_) CheckHangUp();
    UpdatePoll();
}

// A socket is shut down both ways, so the caller sees the end at once whoever else holds it.
// A pipe's or a terminal's end here is replaced by /dev/null, which closes it without freeing
// the descriptor number: the far end sees the end once nobody else holds it (a terminal
// gets its own modes back first, and loses what was still queued).
bool StreamLine::HangUp() {
    if (rkind_ == Kind::kSocket) shutdown(rfd_, SHUT_RDWR);
    if (wkind_ == Kind::kSocket && wfd_ != rfd_) shutdown(wfd_, SHUT_RDWR);
    if (terminal_) {
        tcflush(rfd_, TCIOFLUSH);
        if (saved_termios_) tcsetattr(rfd_, TCSANOW, &*saved_termios_);
        saved_termios_.reset();
    }
    int null = -1;
    for (int fd : {rfd_, wfd_}) {
        Kind kind = fd == rfd_ ? rkind_ : wkind_;
        if (kind == Kind::kSocket) continue;
        if (null < 0) null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) dup2(null, fd);
    }
    if (null >= 0) close(null);
    pending_.clear();
    return true;
}

void StreamLine::CheckHangUp() {
    if (!Connected()) return;
    for (int fd : {rfd_, wfd_}) {
        bool in = fd == rfd_;
        if (!in && wfd_ == rfd_) break;
        Kind kind = in ? rkind_ : wkind_;
        pollfd p{fd, short(in ? (POLLIN | (kind == Kind::kSocket ? POLLRDHUP : 0)) : 0), 0};
        if (poll(&p, 1, 0) <= 0) continue;
        bool hangup = p.revents & (POLLHUP | POLLERR | POLLNVAL | (in ? POLLRDHUP : 0));
        if (!hangup) continue;
        // Input still waiting is read first, to the end, unless RTS holds it back.
        if (in && (p.revents & POLLIN) && rts_) {
            hangup_seen_ = true;
            UpdatePoll();
            continue;
        }
        Lose();
        return;
    }
}

void StreamLine::HostEvents(short revents) {
    if (epoll_fd_ >= 0 || (revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP))) CheckHangUp();
}

void StreamLine::SetInputWanted(bool wanted) {
    if (wanted == input_wanted_) return;
    input_wanted_ = wanted;
    UpdatePoll();
}

ModemInputs StreamLine::Inputs() {
    // A far end that is gone before the first look (a caller who hung up while the board
    // started the door) is no carrier from the start; later the event loop reports it.
    if (!hangup_checked_) {
        hangup_checked_ = true;
        CheckHangUp();
    }
    ModemInputs in;
    in.dcd = Connected();
    return in;
}

void StreamLine::SetBreak(bool on) {
    if (!on || !Connected() || !telnet_) return;
    const uint8_t brk[2] = {telnet::kIac, telnet::kBrk};
    Send(brk, 2);
    Flush();
}

void StreamLine::UpdatePoll() {
    if (epoll_fd_ < 0) return;
    short ev = WantedEvents();
    // The input side stays registered while connected, so that its hangup is seen even
    // while RTS holds the input back.
    int want_in = 0;
    if (Connected() && !hangup_seen_) want_in = EPOLLRDHUP | ((ev & POLLIN) ? int(EPOLLIN) : 0);
    int want_out = Connected() && (ev & POLLOUT) ? int(EPOLLOUT) : 0;
    auto update = [&](int fd, int& have, int want) {
        if (have == want) return;
        epoll_event e{};
        e.events = uint32_t(want);
        e.data.fd = fd;
        int op = !have ? EPOLL_CTL_ADD : !want ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        // A regular file cannot be waited on (it is always ready): it is not registered.
        if (epoll_ctl(epoll_fd_, op, fd, &e) == 0 || op == EPOLL_CTL_DEL) have = want;
    };
    update(rfd_, epoll_in_, want_in);
    update(wfd_, epoll_out_, want_out);
}

int StreamLine::PollFd() const {
    if (!Connected()) return -1;
    if (epoll_fd_ >= 0) return epoll_fd_;
    // A hangup with input left is not polled until the input is wanted: it would be ready
    // all along.
    if (hangup_seen_ && !(WantedEvents() & (POLLIN | POLLOUT))) return -1;
    return rfd_;
}

short StreamLine::WantedEvents() const {
    if (!Connected()) return 0;
    short ev = 0;
    if (rts_ && input_wanted_ && pending_.size() <= kPendingLimit) ev |= POLLIN;
    if (out_blocked_ || !pending_.empty()) ev |= POLLOUT;
    return ev;
}

short StreamLine::PollEvents() const {
    if (epoll_fd_ >= 0) return POLLIN;
    short ev = WantedEvents();
    // A socket's caller who stops sending is gone: asked for whether input is wanted or not.
    if (rkind_ == Kind::kSocket && !hangup_seen_) ev |= POLLRDHUP;
    return ev;
}

}  // namespace pc::host
