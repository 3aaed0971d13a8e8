// Whatever a browser's side of the web endpoint sends, on a connection of its own: with the
// first byte even, the bytes are an HTTP request as it comes; odd, they are WebSocket frames
// after a good handshake (the door also sending meanwhile). The server never hangs or faults,
// answers a request with a status line, gives the door no more bytes than came in, and is
// done with the connection once the sender has stopped; the next connection is a caller
// again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pc/host/line_web.h"

namespace {

using pc::host::WebLine;

WebLine& Line() {
    static WebLine* line = [] {
        // A page of its own: the server needs one to serve, the fuzzer needs no source tree.
        char dir[] = "/tmp/web_line_fuzz.XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        std::ofstream(std::string(dir) + "/index.html") << "<!doctype html><p>page</p>\n";
        std::ofstream(std::string(dir) + "/speedgate.js") << "'use strict';\n";
        std::string error;
        auto opened = WebLine::Open("127.0.0.1:0", error, dir);
        if (!opened) std::abort();
        return opened.release();
    }();
    return *line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    WebLine& line = Line();
    bool frames = data[0] & 1;
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    if (frames)
        in = "GET /line HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n" +
             in;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (write(sv[0], in.data(), in.size()) != ssize_t(in.size())) std::abort();
    shutdown(sv[0], SHUT_WR);
    line.Adopt(sv[1]);

    std::string answer;
    size_t to_door = 0;
    for (int round = 0; !line.Idle(); ++round) {
        if (round > 20000) __builtin_trap();  // the server kept a connection whose sender stopped
        pollfd p[2] = {{line.PollFd(), line.PollEvents(), 0}, {sv[0], POLLIN, 0}};
        poll(p, 2, 1);
        line.HostEvents(p[0].revents);
        line.Inputs();
        if (p[1].revents & POLLIN) {
            char buf[65536];
            ssize_t n = read(sv[0], buf, sizeof buf);
            if (n > 0 && answer.size() < 64) answer.append(buf, size_t(std::min<ssize_t>(n, 64)));
        }
        uint8_t buf[4096];
        to_door += line.Read(buf, sizeof buf);
        if (frames && round < 4) line.Write(reinterpret_cast<const uint8_t*>("door's bytes"), 12);
        line.Flush();
    }
    if (to_door > size) __builtin_trap();
    if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    if (line.Inputs().dcd) __builtin_trap();
    line.TakeNextCaller();
    close(sv[0]);
    return 0;
}
