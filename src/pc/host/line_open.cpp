#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "pc/host/line.h"
#include "pc/host/line_fd.h"
#include "pc/host/line_socket.h"
#include "pc/host/line_web.h"

namespace pc::host {

namespace {

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

bool ParseFd(const std::string& text, int& fd) {
    if (text.empty() || text.size() > 9) return false;
    fd = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        fd = fd * 10 + (c - '0');
    }
    return true;
}

}  // namespace

// A listening endpoint waits here for its caller: the door checks the carrier as soon as it
// has opened the port and ends when there is none, so the line is handed over connected.
std::unique_ptr<Line> OpenLine(const std::string& endpoint, std::string& error,
                               const std::function<void(const std::string&)>& waiting) {
    error.clear();
    auto fail = [&](const std::string& why) -> std::unique_ptr<Line> {
        error = "'" + endpoint + "': " + why;
        return nullptr;
    };
    auto after = [&](const char* prefix) -> std::optional<std::string> {
        size_t n = std::strlen(prefix);
        if (endpoint.compare(0, n, prefix) != 0) return std::nullopt;
        return endpoint.substr(n);
    };
    if (endpoint == "stdio") {
        if (!IsOpen(0) || !IsOpen(1)) return fail("standard input or output is not open");
        return std::make_unique<StreamLine>(0, 1, false);
    }
    if (auto n = after("fd:")) {
        int fd = -1;
        if (!ParseFd(*n, fd)) return fail("bad descriptor number '" + *n + "'");
        if (!IsOpen(fd)) return fail("descriptor " + *n + " is not open");
        return std::make_unique<StreamLine>(fd, fd, false);
    }
    if (auto device = after("tty:")) {
        if (device->empty()) return fail("no device named");
        auto line = OpenTtyLine(*device, error);
        return line ? std::move(line) : fail(error);
    }
    for (const char* kind : {"listen:", "telnet:"}) {
        if (auto where = after(kind)) {
            auto line = ListenLine::Open(*where, kind[0] == 't', error);
            if (!line) return fail(error);
            if (waiting) waiting(line->Where());
            if (!line->WaitForCaller(-1)) return fail("no caller connected");
            return line;
        }
    }
    if (auto where = after("web:")) {
        auto line = WebLine::Open(*where, error);
        if (!line) return fail(error);
        if (waiting) waiting("http://" + line->Where() + "/");
        if (!line->WaitForCaller(-1)) return fail("no caller connected");
        return line;
    }
    error = "unknown endpoint '" + endpoint +
            "' (expected stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT, telnet:[ADDR:]PORT or "
            "web:[ADDR:]PORT)";
    return nullptr;
}

}  // namespace pc::host
