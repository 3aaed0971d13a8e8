// A WebSocket caller for the web endpoint's tests, fuzz target and benchmark: a TCP socket on
// loopback, the opening handshake, and frames built and read byte for byte as RFC 6455 lays
// them out, so that a test can send what no browser would (unmasked, oversized, reserved bits).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wsclient {

inline constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                         kPong = 0xA;

struct FrameSpec {
    uint8_t opcode = kBinary;
    std::string payload;
    bool fin = true;
    bool masked = true;
    uint8_t rsv = 0;                         // the three reserved bits, as bits 6..4
    std::optional<uint64_t> claimed_length;  // a length in the header other than the payload's
};

inline std::string Frame(const FrameSpec& f) {
    std::string out;
    out += char((f.fin ? 0x80 : 0) | (f.rsv & 0x70) | (f.opcode & 0x0F));
    uint64_t len = f.claimed_length.value_or(f.payload.size());
    uint8_t mask_bit = f.masked ? 0x80 : 0;
    if (len < 126) {
        out += char(mask_bit | len);
    } else if (len < 65536) {
        out += char(mask_bit | 126);
        out += char(len >> 8);
        out += char(len);
    } else {
        out += char(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += char(len >> (8 * i));
    }
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < f.payload.size(); ++i)
        out += char(f.payload[i] ^ (f.masked ? key[i % 4] : 0));
    return out;
}

inline std::string Binary(const std::string& payload) {
    return Frame({kBinary, payload});
}

inline std::string CloseFrame(uint16_t code, const std::string& reason = {}) {
    return Frame({kClose, std::string{char(code >> 8), char(code)} + reason});
}

// A frame from the server (never masked), taken from the front of buf when it is whole.
struct ServerFrame {
    uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
    uint16_t CloseCode() const {
        return payload.size() >= 2 ? uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1])) : 0;
    }
    std::string CloseReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

inline std::optional<ServerFrame> TakeFrame(std::string& buf) {
    if (buf.size() < 2) return std::nullopt;
    size_t at = 2;
    uint64_t len = uint8_t(buf[1]) & 0x7F;
    if (len == 126 || len == 127) {
        size_t bytes = len == 126 ? 2 : 8;
        if (buf.size() < at + bytes) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = len << 8 | uint8_t(buf[at + i]);
        at += bytes;
    }
    if (buf.size() < at + len) return std::nullopt;
    ServerFrame f;
    f.fin = uint8_t(buf[0]) & 0x80;
    f.opcode = uint8_t(buf[0]) & 0x0F;
    f.payload = buf.substr(at, size_t(len));
    buf.erase(0, at + size_t(len));
    return f;
}

// The opening handshake's request for path, from a page of origin (empty: none, as a client
// that is not a browser sends).
inline std::string Handshake(int port, const std::string& path = "/line",
                             const std::string& origin = "") {
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    return req + "\r\n";
}
// The accept value that key's handshake must be answered with (RFC 6455's own example).
inline constexpr const char* kHandshakeAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Whatever the socket has now, appended to buf; false once the server has closed it.
inline bool ReadSome(int fd, std::string& buf) {
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
}

}  // namespace wsclient
