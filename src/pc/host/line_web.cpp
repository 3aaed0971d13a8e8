#include "pc/host/line_web.h"

#include <fcntl.h>
#include <http_parser.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "pc/host/event_loop.h"
#include "pc/host/line_socket.h"

namespace pc::host {

namespace {

// The page and its files, the only paths served: nothing a request names is looked up as a
// path of its own.
struct PageFile {
    const char* url;
    const char* file;  // under the page's folder
    const char* type;
};
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/speedgate.js", "speedgate.js", "text/javascript; charset=utf-8"},
    {"/vendor/xterm.js", "vendor/xterm.js", "text/javascript; charset=utf-8"},
    {"/vendor/xterm.css", "vendor/xterm.css", "text/css; charset=utf-8"},
    {"/vendor/zmodem.js", "vendor/zmodem.js", "text/javascript; charset=utf-8"},
};
constexpr const char* kLinePath = "/line";

// The page is the door's own: a browser is told not to guess other types, and not to show it
// inside another site's page.
constexpr const char* kPageHeaders =
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n";

// Close codes a caller may be sent (RFC 6455, 7.4.1), with the reason the page shows.
constexpr uint16_t kCloseNormal = 1000, kCloseProtocolError = 1002, kCloseUnsupportedData = 1003,
                   kCloseAbnormal = 1006, kCloseTooBig = 1009, kCloseTryAgainLater = 1013;
constexpr const char* kBusyText = "Another caller is on this line. Try again later.";
constexpr const char* kEndedText = "This call has ended.";

// Input read ahead while the door does not take it; past this the caller's socket is not read
// (the browser holds the rest), as RTS holds a modem back.
constexpr size_t kInHold = 64 * 1024;
// What the door sends waits here until the browser's socket takes it.
constexpr size_t kOutMax = 64 * 1024;
// The most sent in one message.
constexpr size_t kMessageOut = 16 * 1024;
// Connections at once (the caller, its page's requests, a refused second page); more are
// closed as they come.
constexpr size_t kMaxConnections = 16;
// A request's line and headers; a longer one is refused.
constexpr size_t kRequestLimit = 16 * 1024;
// How long a close waits for the other side's answer.
constexpr int64_t kCloseWaitNs = 2'000'000'000;

// A frame's header is at most 14 bytes (a server's has no mask: 10).
constexpr size_t kFrameHeaderMax = 14;

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool FileExists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// Whether a comma-separated header value ("keep-alive, Upgrade") holds the token.
bool HasToken(const std::string& value, const std::string& token) {
    std::string v = Lower(value);
    size_t at = 0;
    while (at <= v.size()) {
        size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        size_t b = v.find_first_not_of(" \t", at), e = v.find_last_not_of(" \t", end - 1);
        if (b != std::string::npos && b < end && v.compare(b, e - b + 1, token) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The handshake's answer to a key (RFC 6455, 4.2.2).
std::string AcceptKey(const std::string& key) {
    std::string text = key + kWebSocketGuid;
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&sha, sizeof digest, digest);
    char out[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE)];
    base64_encode_raw(out, sizeof digest, digest);
    return std::string(out, sizeof out);
}

}  // namespace

struct WebLine::Server {
    enum class State { kWaiting, kConnected, kGone };

    struct Connection {
        Server* server = nullptr;
        int fd = -1;
        uint32_t events = 0;  // as registered with epoll
        bool dead = false;
        // The request being read: its URL and the headers the server looks at.
        http_parser parser{};
        std::string url, field, value;
        bool in_value = false;
        size_t request_bytes = 0;
        std::string host, origin, upgrade, connection, key, version;
        bool upgrade_asked = false;
        // The answer not yet taken by the socket; the connection closes once it is, if so.
        std::string out;
        size_t out_pos = 0;
        bool close_after_out = false;
        // Once it is a WebSocket.
        wslay_event_context_ptr ws = nullptr;
        std::string ws_in;  // frames that came in with the handshake
        bool caller = false;
        bool socket_failed = false;  // the end of the stream, or an error on the socket
        bool held = false;           // not watched for input while the door holds it back
        int read_this_turn = 0;      // reads made for one readiness: 1 a short read
        int64_t close_deadline_ns = 0;

        ~Connection() {
            if (ws) wslay_event_context_free(ws);
            if (fd >= 0) close(fd);
        }
        bool OutPending() const { return out_pos < out.size(); }
    };

    int listener = -1;
    int epoll_fd = -1;
    std::string root, addr;
    int port = 0;
    http_parser_settings settings{};
    std::vector<std::unique_ptr<Connection>> connections;

    State state = State::kWaiting;
    Connection* caller = nullptr;
    std::string in;  // from the caller, not yet read by the door
    size_t in_pos = 0;
    bool input_wanted = true;
    bool hanging_up = false;  // the door dropped DTR: what is queued goes, then the close
    bool ending = false;      // the caller broke the rules: the call is over as the close goes
    int close_code = 0;

    Server();
    ~Server();
    void Service();
    void Accept();
    void Adopt(int fd);
    void Events(Connection& c, uint32_t events);
    void Interest(Connection& c);
    void Drop(Connection& c);
    void Reap();

    // HTTP
    void ReadRequest(Connection& c);
    void FlushOut(Connection& c);
    void Answer(Connection& c, const std::string& status, const std::string& headers,
                const std::string& body, bool keep_alive);
    void NotFound(Connection& c, bool keep_alive) {
        Answer(c, "404 Not Found", "Content-Type: text/plain\r\n", "Not found\n", keep_alive);
    }
    void Request(Connection& c);
    void StartWebSocket(Connection& c, const char* rest, size_t n);
    bool SameOrigin(const Connection& c) const;

    // WebSocket
    void Pump(Connection& c);
    void CloseWith(Connection& c, uint16_t code, const char* reason);
    size_t Queued() const { return caller ? wslay_event_get_queued_msg_length(caller->ws) : 0; }
    bool WantsInput() const { return input_wanted && in.size() - in_pos < kInHold; }
    // The caller's socket is watched for input again once the door wants it.
    void Resume() {
        if (caller && caller->held && WantsInput()) {
            caller->held = false;
            Interest(*caller);
        }
    }
    void Lost(int code) {
        state = State::kGone;
        caller = nullptr;
        hanging_up = false;
        ending = false;
        if (close_code == 0) close_code = code;
    }
    int64_t NextDeadlineNs() const {
        int64_t at = -1;
        for (const auto& c : connections)
            if (c->close_deadline_ns && (at < 0 || c->close_deadline_ns < at))
                at = c->close_deadline_ns;
        return at;
    }
};

WebLine::Server::Server() {
    settings.on_url = [](http_parser* p, const char* at, size_t n) {
        auto& c = *static_cast<Connection*>(p->data);
        c.url.append(at, n);
        return (c.request_bytes += n) > kRequestLimit ? 1 : 0;
    };
    settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
        auto& c = *static_cast<Connection*>(p->data);
        if (c.in_value) {
            std::string name = Lower(c.field);
            if (name == "host") c.host = c.value;
            if (name == "origin") c.origin = c.value;
            if (name == "upgrade") c.upgrade = c.value;
            if (name == "connection") c.connection = c.value;
            if (name == "sec-websocket-key") c.key = c.value;
            if (name == "sec-websocket-version") c.version = c.value;
            c.field.clear();
            c.value.clear();
            c.in_value = false;
        }
        c.field.append(at, n);
        return (c.request_bytes += n) > kRequestLimit ? 1 : 0;
    };
    settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
        auto& c = *static_cast<Connection*>(p->data);
        c.in_value = true;
        c.value.append(at, n);
        return (c.request_bytes += n) > kRequestLimit ? 1 : 0;
    };
    settings.on_headers_complete = [](http_parser* p) {
        // The last header is taken as the next field would take it.
        auto& c = *static_cast<Connection*>(p->data);
        if (c.in_value) c.server->settings.on_header_field(p, "", 0);
        return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
        auto& c = *static_cast<Connection*>(p->data);
        // Requests that follow one answered with a close are not answered.
        if (c.dead || c.close_after_out) return 0;
        // An upgrade is answered once the parser has stopped at the end of its headers.
        if (p->upgrade) {
            c.upgrade_asked = true;
            return 0;
        }
        c.server->Request(c);
        c.url.clear();
        c.host.clear(), c.origin.clear(), c.upgrade.clear(), c.connection.clear();
        c.key.clear(), c.version.clear();
        c.request_bytes = 0;
        return 0;
    };
}

WebLine::Server::~Server() {
    connections.clear();
    if (listener >= 0) close(listener);
    if (epoll_fd >= 0) close(epoll_fd);
}

// Everything ready now, without waiting: new connections, requests, frames, room to send.
void WebLine::Server::Service() {
    epoll_event ready[32];
    for (int round = 0; round < 8; ++round) {
        int n = epoll_wait(epoll_fd, ready, 32, 0);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!ready[i].data.ptr) {
                Accept();
                continue;
            }
            auto& c = *static_cast<Connection*>(ready[i].data.ptr);
            if (!c.dead) Events(c, ready[i].events);
        }
        Reap();
        if (n < 32) break;
    }
    int64_t now = NowNs();
    for (auto& c : connections)
        if (c->close_deadline_ns && now >= c->close_deadline_ns) Drop(*c);
    Reap();
}

void WebLine::Server::Accept() {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (connections.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Adopt(fd);
    }
}

void WebLine::Server::Adopt(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto c = std::make_unique<Connection>();
    c->server = this;
    c->fd = fd;
    http_parser_init(&c->parser, HTTP_REQUEST);
    c->parser.data = c.get();
    epoll_event ev{};
    ev.events = c->events = EPOLLIN;
    ev.data.ptr = c.get();
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed with c
    connections.push_back(std::move(c));
}

void WebLine::Server::Interest(Connection& c) {
    if (c.dead) return;
    uint32_t want = 0;
    if (c.ws) {
        // The caller's socket is not read while the door holds its input back.
        if (wslay_event_want_read(c.ws) && !c.held) want |= EPOLLIN;
        if (wslay_event_want_write(c.ws) || c.OutPending()) want |= EPOLLOUT;
    } else {
        if (!c.close_after_out) want |= EPOLLIN;
        if (c.OutPending()) want |= EPOLLOUT;
    }
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = c.events = want;
    ev.data.ptr = &c;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
}

// The connection is over; the caller's is the end of the call.
void WebLine::Server::Drop(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    if (&c == caller) Lost(kCloseAbnormal);
}

void WebLine::Server::Reap() {
    std::erase_if(connections, [](const auto& c) { return c->dead; });
}

void WebLine::Server::Events(Connection& c, uint32_t events) {
    if (c.ws) {
        bool reading = wslay_event_want_read(c.ws) && (!c.caller || WantsInput());
        // Input the door does not want now stays in the socket, which is not watched for it
        // until the door wants it again: it is asked only when input comes meanwhile, so the
        // usual turn (a key read while the door has none) costs no change.
        if (!reading && c.caller && events & EPOLLIN) c.held = true;
        if (reading && events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            c.read_this_turn = 0;
            if (wslay_event_recv(c.ws) != 0) {
                if (c.socket_failed) return Drop(c);
                // The library found a frame it cannot read (a control frame too long):
                // a protocol error, said as such.
                CloseWith(c, kCloseProtocolError, "protocol error");
            }
        } else if (events & (EPOLLHUP | EPOLLERR)) {
            // Gone while its input is held back: a hangup counts at once.
            return Drop(c);
        }
        Pump(c);
        return;
    }
    if (events & EPOLLOUT) FlushOut(c);
    if (!c.dead && events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadRequest(c);
    Interest(c);
}

void WebLine::Server::ReadRequest(Connection& c) {
    char buf[16384];
    while (!c.dead && !c.ws && !c.close_after_out) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return Drop(c);
        size_t done = http_parser_execute(&c.parser, &settings, buf, size_t(n));
        if (c.dead || c.close_after_out) return;
        if (c.upgrade_asked) return StartWebSocket(c, buf + done, size_t(n) - done);
        if (HTTP_PARSER_ERRNO(&c.parser) != HPE_OK) {
            bool too_long = c.request_bytes > kRequestLimit;
            Answer(c, too_long ? "431 Request Header Fields Too Large" : "400 Bad Request",
                   "Content-Type: text/plain\r\n", too_long ? "Too long\n" : "Bad request\n",
                   false);
            return;
        }
    }
}

void WebLine::Server::FlushOut(Connection& c) {
    while (c.OutPending()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return Drop(c);
        c.out_pos += size_t(n);
    }
    c.out.clear();
    c.out_pos = 0;
    if (c.close_after_out && !c.ws) Drop(c);
}

void WebLine::Server::Answer(Connection& c, const std::string& status, const std::string& headers,
                             const std::string& body, bool keep_alive) {
    c.out += "HTTP/1.1 " + status + "\r\n" + headers +
             "Content-Length: " + std::to_string(body.size()) + "\r\n" +
             (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
    if (!keep_alive) c.close_after_out = true;
    FlushOut(c);
}

void WebLine::Server::Request(Connection& c) {
    bool keep_alive = http_should_keep_alive(&c.parser) != 0;
    // Only GET serves a file; anything else, and any other path, is not found.
    if (c.parser.method == HTTP_GET) {
        for (const PageFile& f : kPageFiles) {
            if (c.url != f.url) continue;
            std::ifstream file(root + "/" + f.file, std::ios::binary);
            if (!file) break;
            std::string body{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
            return Answer(c, "200 OK",
                          std::string("Content-Type: ") + f.type + "\r\n" + kPageHeaders, body,
                          keep_alive);
        }
    }
    NotFound(c, keep_alive);
}

// A WebSocket from another site's page in the caller's browser is refused: only the door's
// own page, served from this host and port, may become the caller. A client that is not a
// browser sends no Origin.
bool WebLine::Server::SameOrigin(const Connection& c) const {
    return c.origin.empty() || (!c.host.empty() && c.origin == "http://" + c.host);
}

void WebLine::Server::StartWebSocket(Connection& c, const char* rest, size_t n) {
    c.upgrade_asked = false;
    if (c.parser.method != HTTP_GET || c.url != kLinePath) return NotFound(c, false);
    if (!HasToken(c.upgrade, "websocket") || !HasToken(c.connection, "upgrade") ||
        c.version != "13" || c.key.empty())
        return Answer(c, "400 Bad Request", "Sec-WebSocket-Version: 13\r\n", "", false);
    if (!SameOrigin(c)) return Answer(c, "403 Forbidden", "", "", false);
    c.out +=
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(c.key) + "\r\n\r\n";
    c.ws_in.assign(rest, n);

    static const wslay_event_callbacks callbacks = {
        // recv: the frames that came with the handshake first, then the socket.
        [](wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) -> ssize_t {
            auto& c = *static_cast<Connection*>(user);
            if (!c.ws_in.empty()) {
                size_t k = std::min(len, c.ws_in.size());
                std::memcpy(buf, c.ws_in.data(), k);
                c.ws_in.erase(0, k);
                return ssize_t(k);
            }
            // A read that did not fill the buffer took all the socket had: the next would
            // only say so.
            if (c.read_this_turn == 1) {
                wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
                return -1;
            }
            ssize_t got;
            do got = recv(c.fd, buf, len, 0);
            while (got < 0 && errno == EINTR);
            if (got > 0) {
                c.read_this_turn = size_t(got) < len ? 1 : 2;
                return got;
            }
            bool again = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (!again) c.socket_failed = true;
            wslay_event_set_error(ctx, again ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
        },
        // send: the handshake's answer first. A frame's header waits for its payload, so
        // that the two leave in one write.
        [](wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags,
           void* user) -> ssize_t {
            auto& c = *static_cast<Connection*>(user);
            if (flags & WSLAY_MSG_MORE && len <= kFrameHeaderMax) {
                c.out.append(reinterpret_cast<const char*>(data), len);
                return ssize_t(len);
            }
            size_t waiting = c.out.size() - c.out_pos;
            iovec iov[2] = {{c.out.data() + c.out_pos, waiting}, {const_cast<uint8_t*>(data), len}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            ssize_t sent = -1;
            if (!c.dead) {
                do sent = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
                while (sent < 0 && errno == EINTR);
            }
            if (sent < 0) {
                bool again = !c.dead && (errno == EAGAIN || errno == EWOULDBLOCK);
                wslay_event_set_error(ctx,
                                      again ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
                return -1;
            }
            if (size_t(sent) < waiting) {
                c.out_pos += size_t(sent);
                wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
                return -1;
            }
            c.out.clear();
            c.out_pos = 0;
            if (size_t(sent) == waiting) {
                wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
                return -1;
            }
            return sent - ssize_t(waiting);
        },
        nullptr,  // no masks: a server's frames are not masked
        // A frame's header: a text frame or one too long for a message ends the call before
        // any of it is read.
        [](wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
            auto& c = *static_cast<Connection*>(user);
            if (arg->opcode == WSLAY_TEXT_FRAME)
                c.server->CloseWith(c, kCloseUnsupportedData, "binary messages only");
            else if (arg->payload_length > kMessageLimit)
                c.server->CloseWith(c, kCloseTooBig, "message too large");
        },
        nullptr,
        nullptr,
        // A whole message: the caller's keys (a receiver's answers), or a close.
        [](wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
            auto& c = *static_cast<Connection*>(user);
            Server& s = *c.server;
            if (&c != s.caller || s.ending) return;
            if (arg->opcode == WSLAY_BINARY_FRAME) {
                if (s.in_pos == s.in.size()) s.in.clear(), s.in_pos = 0;
                s.in.append(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
            } else if (arg->opcode == WSLAY_CONNECTION_CLOSE && s.close_code == 0) {
                // The caller's own close (a closed tab says 1001).
                s.close_code = arg->status_code ? arg->status_code : 1005;
            }
        },
    };
    if (wslay_event_context_server_init(&c.ws, &callbacks, &c) != 0) return Drop(c);
    // A message over the limit across its frames is refused by the library, with 1009.
    wslay_event_config_set_max_recv_msg_length(c.ws, kMessageLimit);
    // One caller, as on a modem line; anyone else is told why on the page.
    if (state == State::kGone) {
        CloseWith(c, kCloseTryAgainLater, kEndedText);
    } else if (caller) {
        CloseWith(c, kCloseTryAgainLater, kBusyText);
    } else {
        caller = &c;
        c.caller = true;
        state = State::kConnected;
        close_code = 0;
        in.clear();
        in_pos = 0;
    }
    // Frames may have come with the handshake.
    c.read_this_turn = 0;
    if (!c.ws_in.empty() && wslay_event_recv(c.ws) != 0) return Drop(c);
    Pump(c);
}

void WebLine::Server::CloseWith(Connection& c, uint16_t code, const char* reason) {
    if (wslay_event_get_close_sent(c.ws)) return;
    wslay_event_queue_close(c.ws, code, reinterpret_cast<const uint8_t*>(reason),
                            std::strlen(reason));
    // Nothing more is read from a caller who broke the rules.
    if (code != kCloseNormal && code != kCloseTryAgainLater) wslay_event_shutdown_read(c.ws);
    if (&c == caller) {
        close_code = code;
        if (code != kCloseNormal) ending = true;
    }
}

// What the connection has to send goes as far as the socket takes it; a connection whose
// close has been sent and answered, or whose answer is overdue, is over.
void WebLine::Server::Pump(Connection& c) {
    if (c.dead) return;
    FlushOut(c);  // the handshake's answer
    if (c.dead) return;
    // DTR dropped: the close follows what the door sent.
    if (&c == caller && hanging_up && wslay_event_get_queued_msg_count(c.ws) == 0)
        CloseWith(c, kCloseNormal, kEndedText);
    if (wslay_event_want_write(c.ws) && wslay_event_send(c.ws) != 0) return Drop(c);
    // A protocol error found in what the caller sent: wslay has queued its close (1002).
    if (&c == caller && wslay_event_get_close_sent(c.ws) && !hanging_up && !ending) {
        ending = true;
        if (close_code == 0) close_code = wslay_event_get_status_code_sent(c.ws);
    }
    if (wslay_event_get_close_sent(c.ws) && !c.close_deadline_ns)
        c.close_deadline_ns = NowNs() + kCloseWaitNs;
    if (!wslay_event_want_read(c.ws) && !wslay_event_want_write(c.ws) && !c.OutPending()) {
        if (&c == caller) Lost(kCloseAbnormal);
        return Drop(c);
    }
    Interest(c);
}

WebLine::WebLine() : server_(std::make_unique<Server>()) {}

WebLine::~WebLine() {
    // A caller still connected is told that the call has ended, after what was sent to it.
    Server& s = *server_;
    if (s.caller) {
        SetOutputs(false, true);
        for (int i = 0; i < 200 && s.caller; ++i) {  // a second at the most
            pollfd p{s.epoll_fd, POLLIN, 0};
            poll(&p, 1, 5);
            s.Service();
        }
    }
}

std::string WebLine::DefaultRoot() {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return {};
    std::string dir(self, size_t(len));
    dir.erase(dir.rfind('/'));
    // In a build tree the page sits beside the program; installed, the program is in
    // libexec/speedgate and the page in share/speedgate/web.
    for (std::string root : {dir + "/web", dir + "/../../share/speedgate/web"})
        if (FileExists(root + "/index.html")) return root;
    return {};
}

std::unique_ptr<WebLine> WebLine::Open(const std::string& where, std::string& error,
                                       const std::string& root) {
    std::unique_ptr<WebLine> line(new WebLine);
    Server& s = *line->server_;
    s.listener = OpenListener(where, 16, s.addr, s.port, error);
    if (s.listener < 0) return nullptr;
    s.root = root.empty() ? DefaultRoot() : root;
    if (s.root.empty() || !FileExists(s.root + "/index.html")) {
        error = root.empty() ? "the web page's files are not installed beside the program"
                             : "no web page in '" + root + "'";
        return nullptr;
    }
    s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    if (s.epoll_fd < 0 || epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listener, &ev) != 0) {
        error = std::string("cannot wait for callers: ") + std::strerror(errno);
        return nullptr;
    }
    return line;
}

int WebLine::Port() const {
    return server_->port;
}

std::string WebLine::Where() const {
    return ListenAddress(server_->addr, server_->port);
}

bool WebLine::HasCaller() const {
    return server_->state == Server::State::kConnected;
}

void WebLine::Look() {
    server_->Service();
}

bool WebLine::WaitForCaller(int timeout_ms) {
    struct Wait final : CallerWait {
        explicit Wait(WebLine& line) : line(line) {}
        int PollFd() const override { return line.PollFd(); }
        short PollEvents() const override { return line.PollEvents(); }
        void OnPollEvents(short) override { line.Look(); }
        std::string Where() const override { return line.Where(); }
        bool Answered(int64_t) override {
            if (line.NsToNextEvent() == 0) line.Look();
            return line.HasCaller();
        }
        int64_t DeadlineNs(int64_t now_ns) const override {
            int64_t d = line.NsToNextEvent();
            return d < 0 ? -1 : now_ns + d;
        }
        std::unique_ptr<Line> Take(std::string&) override { return nullptr; }
        WebLine& line;
    } wait(*this);
    return WaitAlone(wait, timeout_ms);
}

bool WebLine::TakeNextCaller() {
    Server& s = *server_;
    if (s.state != Server::State::kGone) return false;
    s.state = Server::State::kWaiting;
    s.in.clear();
    s.in_pos = 0;
    return true;
}

int WebLine::CloseCode() const {
    return server_->close_code;
}

void WebLine::Adopt(int fd) {
    server_->Adopt(fd);
}

bool WebLine::Idle() const {
    return server_->connections.empty();
}

size_t WebLine::Write(const uint8_t* data, size_t n) {
    Server& s = *server_;
    // A line that is gone takes and discards everything, as a hung-up modem does.
    if (s.state != Server::State::kConnected || s.hanging_up || s.ending) return n;
    size_t taken = 0;
    while (taken < n && s.Queued() < kOutMax) {
        size_t k = std::min({n - taken, kMessageOut, kOutMax - s.Queued()});
        wslay_event_msg msg{WSLAY_BINARY_FRAME, data + taken, k};
        if (wslay_event_queue_msg(s.caller->ws, &msg) != 0) break;
        taken += k;
    }
    if (taken) s.Pump(*s.caller);
    s.Reap();
    return s.state == Server::State::kConnected ? taken : n;
}

int64_t WebLine::QueuedInHost() {
    Server& s = *server_;
    if (s.state != Server::State::kConnected || !s.caller) return -1;
    // What the caller's TCP connection has not sent yet: what waits for the browser's
    // acknowledgement has arrived or is on the network (as on a raw line).
    int queued = 0;
    if (ioctl(s.caller->fd, SIOCOUTQNSD, &queued) != 0) return -1;
    return int64_t(queued) + int64_t(s.Queued()) +
           int64_t(s.caller->out.size() - s.caller->out_pos);
}

size_t WebLine::Read(uint8_t* data, size_t n) {
    Server& s = *server_;
    size_t got = std::min(n, s.in.size() - s.in_pos);
    std::memcpy(data, s.in.data() + s.in_pos, got);
    s.in_pos += got;
    if (s.in_pos == s.in.size()) s.in.clear(), s.in_pos = 0;
    if (got) s.Resume();
    return got;
}

void WebLine::SetOutputs(bool dtr, bool rts) {
    Server& s = *server_;
    s.input_wanted = rts;
    s.Resume();
    if (!s.caller) return;
    // DTR dropped hangs the caller up: what was sent goes first, then the close.
    if (!dtr) s.hanging_up = true;
    s.Pump(*s.caller);
    s.Reap();
}

ModemInputs WebLine::Inputs() {
    Server& s = *server_;
    // A close that the other side does not answer is given up on time, between events.
    if (int64_t d = s.NextDeadlineNs(); d >= 0 && NowNs() >= d) s.Service();
    ModemInputs in;
    in.dcd = s.state == Server::State::kConnected && !s.hanging_up && !s.ending;
    return in;
}

int WebLine::PollFd() const {
    return server_->epoll_fd;
}

// The server is always looked at: page requests and the line's control frames come whether
// or not the door wants input, which is held back on the caller's socket itself.
short WebLine::PollEvents() const {
    return POLLIN;
}

void WebLine::SetInputWanted(bool wanted) {
    Server& s = *server_;
    s.input_wanted = wanted;
    s.Resume();
}

void WebLine::HostEvents(short revents) {
    if (revents) server_->Service();
}

int64_t WebLine::NsToNextEvent() const {
    int64_t d = server_->NextDeadlineNs();
    return d < 0 ? -1 : std::max<int64_t>(d - NowNs(), 0);
}

bool WebLine::Flush() {
    Server& s = *server_;
    if (s.caller) s.Pump(*s.caller);
    s.Reap();
    return !s.caller || (s.Queued() == 0 && !s.caller->OutPending());
}

}  // namespace pc::host
