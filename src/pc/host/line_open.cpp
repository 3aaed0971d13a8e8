#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "pc/host/line.h"
#include "pc/host/line_fd.h"
#include "pc/host/line_socket.h"
#include "pc/host/line_web.h"
#include "pc/host/terminal_profile.h"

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

// What a telnet client said of its terminal, and the profile it gets: "terminal
// xterm-256color, 80x25, profile vt-utf8".
std::string TerminalNote(const TelnetFilter& telnet, TerminalProfile profile) {
    std::string note = "terminal " + (telnet.TerminalType().empty() ? std::string("not announced")
                                                                    : telnet.TerminalType());
    if (telnet.Columns() > 0 && telnet.Rows() > 0)
        note += ", " + std::to_string(telnet.Columns()) + "x" + std::to_string(telnet.Rows());
    return note + ", profile " + TerminalProfileName(profile);
}

// How long profile=auto waits for a telnet client to say what its terminal is.
constexpr int kTerminalTypeWaitMs = 1000;

}  // namespace

std::unique_ptr<Line> OpenLine(const std::string& endpoint, std::string& error,
                               const std::function<void(const std::string&)>& waiting) {
    return OpenLine(endpoint, TerminalProfile::kAnsiBbs, error, waiting, {});
}

// A listening endpoint waits here for its caller: the door checks the carrier as soon as it
// has opened the port and ends when there is none, so the line is handed over connected.
std::unique_ptr<Line> OpenLine(const std::string& endpoint, TerminalProfile profile,
                               std::string& error,
                               const std::function<void(const std::string&)>& waiting,
                               const std::function<void(const std::string&)>& told) {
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
    // Nothing announces a terminal but a telnet client: elsewhere auto is the door's own bytes.
    TerminalProfile chosen =
        profile == TerminalProfile::kAuto ? TerminalProfile::kAnsiBbs : profile;
    if (endpoint == "stdio") {
        if (!IsOpen(0) || !IsOpen(1)) return fail("standard input or output is not open");
        return WithProfile(std::make_unique<StreamLine>(0, 1, false), chosen);
    }
    if (auto n = after("fd:")) {
        int fd = -1;
        if (!ParseFd(*n, fd)) return fail("bad descriptor number '" + *n + "'");
        if (!IsOpen(fd)) return fail("descriptor " + *n + " is not open");
        return WithProfile(std::make_unique<StreamLine>(fd, fd, false), chosen);
    }
    if (auto device = after("tty:")) {
        if (device->empty()) return fail("no device named");
        auto line = OpenTtyLine(*device, error);
        return line ? WithProfile(std::move(line), chosen) : fail(error);
    }
    for (const char* kind : {"listen:", "telnet:"}) {
        if (auto where = after(kind)) {
            bool telnet = kind[0] == 't';
            auto line = ListenLine::Open(*where, telnet, error);
            if (!line) return fail(error);
            if (telnet) line->AskForTerminal();
            if (waiting) waiting(line->Where());
            if (!line->WaitForCaller(-1)) return fail("no caller connected");
            if (telnet && profile == TerminalProfile::kAuto) {
                line->AwaitTerminalType(kTerminalTypeWaitMs);
                chosen = ProfileForTerminalType(line->Telnet()->TerminalType());
                if (told) told(TerminalNote(*line->Telnet(), chosen));
            }
            return WithProfile(std::move(line), chosen);
        }
    }
    if (auto where = after("web:")) {
        auto line = WebLine::Open(*where, error);
        if (!line) return fail(error);
        if (waiting) waiting("http://" + line->Where() + "/");
        if (!line->WaitForCaller(-1)) return fail("no caller connected");
        // The page's terminal is of the VT family in UTF-8, whatever profile was named.
        return WithProfile(std::move(line), TerminalProfile::kVtUtf8);
    }
    error = "unknown endpoint '" + endpoint +
            "' (expected stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT, telnet:[ADDR:]PORT or "
            "web:[ADDR:]PORT)";
    return nullptr;
}

}  // namespace pc::host
