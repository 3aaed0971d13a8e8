#include "pc/host/line_web.h"

#include <libwebsockets.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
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
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n";

// Close codes a caller may be sent (RFC 6455, 7.4.1), with the reason the page shows.
constexpr uint16_t kCloseTryAgainLater = 1013;
constexpr const char* kBusyText = "Another caller is on this line. Try again later.";
constexpr const char* kEndedText = "This call has ended.";

// lws's own kind of write for a close frame: a value of its stable interface that its public
// header leaves unnamed.
constexpr auto kWriteClose = lws_write_protocol(4);

// Input read ahead while the door does not take it; past this the caller's socket is not read
// (the browser holds the rest), as RTS holds a modem back.
constexpr size_t kInHold = 64 * 1024;
// What the door sends waits here until the browser's socket takes it.
constexpr size_t kOutMax = 64 * 1024;
// The most sent in one message.
constexpr size_t kMessageOut = 16 * 1024;

bool FileExists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

}  // namespace

struct WebLine::Server {
    enum class State { kWaiting, kConnected, kGone };

    uv_loop_t loop{};
    bool loop_open = false;
    lws_context* context = nullptr;
    lws_vhost* vhost = nullptr;
    lws_protocols protocols[2]{};
    std::string root;
    std::string addr;
    int port = 0;

    State state = State::kWaiting;
    lws* caller = nullptr;
    std::string in;  // from the caller, not yet read by the door
    size_t in_pos = 0;
    std::string out;  // for the caller, not yet given to the socket
    bool input_wanted = true;
    bool rx_stopped = false;
    bool hanging_up = false;  // the door dropped DTR: what is queued goes, then the close
    bool close_sent = false;
    bool ending = false;  // the caller broke the rules: the call is over as the close goes
    std::string message;  // the message being received, until it is whole
    int close_code = 0;
    std::vector<uint8_t> send_buf = std::vector<uint8_t>(LWS_PRE + kMessageOut);

    ~Server();
    void Service();
    void UpdateFlow();
    void Lost() {
        state = State::kGone;
        caller = nullptr;
        hanging_up = false;
        close_sent = false;
        ending = false;
        out.clear();
    }
    // Ends the caller's connection with a close code and reason: returned from a callback, it
    // has lws send the close frame and drop the connection.
    int Close(lws* wsi, uint16_t code, const char* reason) {
        lws_close_reason(wsi, lws_close_status(code),
                         reinterpret_cast<unsigned char*>(const_cast<char*>(reason)),
                         std::strlen(reason));
        if (wsi == caller) {
            close_code = code;
            ending = true;
        }
        return -1;
    }

    int Http(lws* wsi, const char* uri);
    int Receive(lws* wsi, const uint8_t* data, size_t len);
    int Writeable(lws* wsi);
    bool SameOrigin(lws* wsi);
    static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
};

WebLine::Server::~Server() {
    if (context) lws_context_destroy(context);
    if (loop_open) {
        // What lws leaves on the loop closes as the loop runs; whatever is left is closed here.
        for (int i = 0; i < 100 && uv_loop_close(&loop) == UV_EBUSY; ++i) {
            if (i == 50)
                uv_walk(
                    &loop,
                    [](uv_handle_t* h, void*) {
                        if (!uv_is_closing(h)) uv_close(h, nullptr);
                    },
                    nullptr);
            uv_run(&loop, UV_RUN_NOWAIT);
        }
    }
}

void WebLine::Server::Service() {
    if (loop_open) uv_run(&loop, UV_RUN_NOWAIT);
}

// The caller's socket is read while the door wants input and what was read ahead is under
// the hold.
void WebLine::Server::UpdateFlow() {
    if (!caller) return;
    bool stop = !input_wanted || in.size() - in_pos >= kInHold;
    if (stop == rx_stopped) return;
    rx_stopped = stop;
    lws_rx_flow_control(caller, stop ? 0 : 1);
}

// A WebSocket from another site's page in the caller's browser is refused: only the door's
// own page, served from this host and port, may become the caller. A client that is not a
// browser sends no Origin.
bool WebLine::Server::SameOrigin(lws* wsi) {
    char origin[256], host[256];
    int olen = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (olen <= 0) return lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) == 0;
    int hlen = lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST);
    if (hlen <= 0) return false;
    return std::string_view(origin, size_t(olen)) == "http://" + std::string(host, size_t(hlen));
}

int WebLine::Server::Http(lws* wsi, const char* uri) {
    // Only GET serves a file; anything else, and any other path, is not found.
    bool get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
    for (const PageFile& f : kPageFiles) {
        if (!get || std::strcmp(uri, f.url) != 0) continue;
        std::string path = root + "/" + f.file;
        int rc = lws_serve_http_file(wsi, path.c_str(), f.type, kPageHeaders,
                                     int(std::strlen(kPageHeaders)));
        // Below zero: lws has closed the connection; above: it served the file at once.
        if (rc < 0) return -1;
        if (rc > 0 && lws_http_transaction_completed(wsi)) return -1;
        return 0;
    }
    lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

int WebLine::Server::Receive(lws* wsi, const uint8_t* data, size_t len) {
    if (wsi != caller || ending) return -1;
    // The caller's keys and a receiver's answers are bytes; a text message is no line's.
    if (!lws_frame_is_binary(wsi))
        return Close(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "binary messages only");
    // A message is counted over its frames. The frame's header has told its whole length: a
    // frame too long ends the call before the rest of it is read.
    // A message is the door's once it is whole, so that none of a message that breaks the
    // rules reaches it.
    message.append(reinterpret_cast<const char*>(data), len);
    if (message.size() + lws_remaining_packet_payload(wsi) > kMessageLimit)
        return Close(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "message too large");
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
    if (in_pos == in.size()) in.clear(), in_pos = 0;
    in += message;
    message.clear();
    UpdateFlow();
    return 0;
}

int WebLine::Server::Writeable(lws* wsi) {
    if (wsi != caller) return -1;
    if (!out.empty()) {
        size_t n = std::min(out.size(), kMessageOut);
        std::memcpy(send_buf.data() + LWS_PRE, out.data(), n);
        if (lws_write(wsi, send_buf.data() + LWS_PRE, n, LWS_WRITE_BINARY) < int(n)) return -1;
        out.erase(0, n);
        if (!out.empty() || hanging_up) lws_callback_on_writable(wsi);
        return 0;
    }
    if (hanging_up && !close_sent) {
        // The close frame goes out here, by hand: lws's own close from this callback, on a
        // libuv loop, drops the connection without sending it. The browser's answer ends the
        // connection, or the time-out does.
        size_t n = std::strlen(kEndedText);
        send_buf[LWS_PRE] = uint8_t(LWS_CLOSE_STATUS_NORMAL >> 8);
        send_buf[LWS_PRE + 1] = uint8_t(LWS_CLOSE_STATUS_NORMAL & 0xFF);
        std::memcpy(send_buf.data() + LWS_PRE + 2, kEndedText, n);
        if (lws_write(wsi, send_buf.data() + LWS_PRE, n + 2, kWriteClose) < 0) return -1;
        close_sent = true;
        close_code = LWS_CLOSE_STATUS_NORMAL;
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, 2);
    }
    return 0;
}

int WebLine::Server::Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* self = context ? static_cast<Server*>(lws_context_user(context)) : nullptr;
    if (!self) return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    switch (reason) {
        case LWS_CALLBACK_HTTP:
            return self->Http(wsi, static_cast<const char*>(in));
        case LWS_CALLBACK_HTTP_FILE_COMPLETION:
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
            // The line is at /line, for the door's own page.
            char uri[64];
            int n = lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI);
            if (n <= 0 || std::strcmp(uri, kLinePath) != 0 || !self->SameOrigin(wsi)) return -1;
            return 0;
        }
        case LWS_CALLBACK_ESTABLISHED:
            // One caller, as on a modem line; anyone else is told why on the page.
            if (self->state == State::kGone)
                return self->Close(wsi, kCloseTryAgainLater, kEndedText);
            if (self->caller) return self->Close(wsi, kCloseTryAgainLater, kBusyText);
            self->caller = wsi;
            self->state = State::kConnected;
            self->close_code = 0;
            self->close_sent = false;
            self->ending = false;
            self->message.clear();
            self->rx_stopped = false;
            self->UpdateFlow();
            if (!self->out.empty()) lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_RECEIVE:
            return self->Receive(wsi, static_cast<const uint8_t*>(in), len);
        case LWS_CALLBACK_SERVER_WRITEABLE:
            return self->Writeable(wsi);
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            // The answer to our close ends the connection, with nothing more sent.
            if (wsi == self->caller && self->close_sent) return -1;
            // The caller's own close (a closed tab says 1001): its code, then the end.
            if (wsi == self->caller && len >= 2) {
                auto* b = static_cast<const uint8_t*>(in);
                self->close_code = b[0] << 8 | b[1];
            }
            return 0;
        case LWS_CALLBACK_CLOSED:
            if (wsi == self->caller) {
                if (self->close_code == 0) self->close_code = LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
                self->Lost();
            }
            return 0;
        default:
            return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    }
}

WebLine::WebLine() : server_(std::make_unique<Server>()) {}

WebLine::~WebLine() {
    // A caller still connected is told that the call has ended, after what was sent to it.
    Server& s = *server_;
    if (s.caller) {
        SetOutputs(false, true);
        for (int i = 0; i < 200 && s.caller; ++i) {  // a second at the most
            pollfd p{uv_backend_fd(&s.loop), POLLIN, 0};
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
    std::string addr, port;
    if (error = SplitAddress(where, addr, port); !error.empty()) return nullptr;
    std::unique_ptr<WebLine> line(new WebLine);
    Server& s = *line->server_;
    s.root = root.empty() ? DefaultRoot() : root;
    if (s.root.empty() || !FileExists(s.root + "/index.html")) {
        error = root.empty() ? "the web page's files are not installed beside the program"
                             : "no web page in '" + root + "'";
        return nullptr;
    }
    s.addr = addr;
    if (int rc = uv_loop_init(&s.loop); rc != 0) {
        error = std::string("cannot make the web server's loop: ") + uv_strerror(rc);
        return nullptr;
    }
    s.loop_open = true;
    // What lws would log is the network's doing; the board's log gets the door's own lines.
    lws_set_log_level(0, nullptr);
    s.protocols[0] = {"http", &Server::Callback, 0, 4096, 0, nullptr, 0};
    lws_context_creation_info info{};
    void* loops[] = {&s.loop};
    info.port = std::stoi(port);
    info.iface = s.addr.c_str();
    info.protocols = s.protocols;
    info.gid = -1;
    info.uid = -1;
    info.user = &s;
    info.foreign_loops = loops;
    // The program's own fault handler stays: lws would otherwise spin on a fault.
    info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_UV_NO_SIGSEGV_SIGFPE_SPIN;
    s.context = lws_create_context(&info);
    s.vhost = s.context ? lws_get_vhost_by_name(s.context, "default") : nullptr;
    s.port = s.vhost ? lws_get_vhost_listen_port(s.vhost) : -1;
    if (!s.context || s.port <= 0) {
        error = "cannot listen on " + addr + " port " + port + " for the web page";
        return nullptr;
    }
    return line;
}

int WebLine::Port() const {
    return server_->port;
}

std::string WebLine::Where() const {
    bool v6 = server_->addr.find(':') != std::string::npos;
    return (v6 ? "[" + server_->addr + "]" : server_->addr) + ":" + std::to_string(server_->port);
}

bool WebLine::WaitForCaller(int timeout_ms) {
    Server& s = *server_;
    int64_t left = timeout_ms;
    while (s.state != Server::State::kConnected) {
        if (g_ending_signal != 0 || (timeout_ms >= 0 && left <= 0)) break;
        int wait = timeout_ms < 0 ? 1000 : int(std::min<int64_t>(left, 1000));
        int uv_wait = uv_backend_timeout(&s.loop);
        if (uv_wait >= 0) wait = std::min(wait, uv_wait);
        pollfd p{uv_backend_fd(&s.loop), POLLIN, 0};
        if (poll(&p, 1, wait) < 0 && errno != EINTR) break;
        s.Service();
        left -= std::max(wait, 1);
    }
    return s.state == Server::State::kConnected;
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

size_t WebLine::Write(const uint8_t* data, size_t n) {
    Server& s = *server_;
    // A line that is gone takes and discards everything, as a hung-up modem does.
    if (s.state != Server::State::kConnected || s.hanging_up) return n;
    size_t take = std::min(n, kOutMax - std::min(kOutMax, s.out.size()));
    s.out.append(reinterpret_cast<const char*>(data), take);
    if (take) {
        lws_callback_on_writable(s.caller);
        s.Service();
    }
    return take;
}

size_t WebLine::Read(uint8_t* data, size_t n) {
    Server& s = *server_;
    size_t got = std::min(n, s.in.size() - s.in_pos);
    std::memcpy(data, s.in.data() + s.in_pos, got);
    s.in_pos += got;
    if (s.in_pos == s.in.size()) s.in.clear(), s.in_pos = 0;
    s.UpdateFlow();
    return got;
}

void WebLine::SetOutputs(bool dtr, bool rts) {
    Server& s = *server_;
    s.input_wanted = rts;
    s.UpdateFlow();
    // DTR dropped hangs the caller up: what was sent goes first, then the close.
    if (!dtr && s.caller && !s.hanging_up) {
        s.hanging_up = true;
        lws_callback_on_writable(s.caller);
        s.Service();
    }
}

ModemInputs WebLine::Inputs() {
    Server& s = *server_;
    // lws's own timers (a connection that says nothing, a close that is not answered) come
    // due here, between the poll's events.
    uv_update_time(&s.loop);
    if (uv_backend_timeout(&s.loop) == 0) s.Service();
    ModemInputs in;
    in.dcd = s.state == Server::State::kConnected && !s.hanging_up && !s.ending;
    return in;
}

int WebLine::PollFd() const {
    return server_->loop_open ? uv_backend_fd(&server_->loop) : -1;
}

// The server is always looked at: page requests and the line's control frames come whether
// or not the door wants input, which is held back on the caller's socket itself.
short WebLine::PollEvents() const {
    return POLLIN;
}

void WebLine::SetInputWanted(bool wanted) {
    Server& s = *server_;
    s.input_wanted = wanted;
    s.UpdateFlow();
}

void WebLine::HostEvents(short revents) {
    if (revents) server_->Service();
}

int64_t WebLine::NsToNextEvent() const {
    int ms = uv_backend_timeout(&server_->loop);
    return ms > 0 ? int64_t(ms) * 1'000'000 : -1;
}

bool WebLine::Flush() {
    Server& s = *server_;
    s.Service();
    return !s.caller || (s.out.empty() && !lws_partial_buffered(s.caller));
}

}  // namespace pc::host
