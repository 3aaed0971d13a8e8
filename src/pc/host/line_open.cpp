#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

// A listening endpoint before its caller is answered. The listener is not asked meanwhile: a
// caller who connects waits in the host's queue, unanswered, until the program reaches for
// the port; one whose door ends first is refused, never greeted and hung up.
class UnansweredLine final : public Line {
  public:
    size_t Write(const uint8_t*, size_t n) override { return n; }
    size_t Read(uint8_t*, size_t) override { return 0; }
    void SetOutputs(bool, bool) override {}
    ModemInputs Inputs() override {
        ModemInputs none;
        none.dcd = false;
        return none;
    }
    void SetSettings(const LineSettings&) override {}
    void SetBreak(bool) override {}
    bool Paced() const override { return false; }
};

// How long profile=auto waits for a telnet client to say what its terminal is.
constexpr int kTerminalTypeWaitMs = 1000;

}  // namespace

std::unique_ptr<Line> MakeUnansweredLine() {
    return std::make_unique<UnansweredLine>();
}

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
    LineAnswer answer;
    std::unique_ptr<Line> line = OpenLineToAnswer(endpoint, profile, error, waiting, told, answer);
    return answer ? answer(error) : std::move(line);
}

std::unique_ptr<Line> OpenLineToAnswer(const std::string& endpoint, TerminalProfile profile,
                                       std::string& error,
                                       const std::function<void(const std::string&)>& waiting,
                                       const std::function<void(const std::string&)>& told,
                                       LineAnswer& answer) {
    error.clear();
    answer = nullptr;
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
            auto held = std::make_shared<std::unique_ptr<ListenLine>>(std::move(line));
            answer = [=](std::string& why) -> std::unique_ptr<Line> {
                std::unique_ptr<ListenLine> line = std::move(*held);
                TerminalProfile chosen_now = chosen;
                if (!line) return nullptr;
                if (waiting) waiting(line->Where());
                if (!line->WaitForCaller(-1)) {
                    why = "'" + endpoint + "': no caller connected";
                    return nullptr;
                }
                if (telnet && profile == TerminalProfile::kAuto) {
                    line->AwaitTerminalType(kTerminalTypeWaitMs);
                    chosen_now = ProfileForTerminalType(line->Telnet()->TerminalType());
                    if (told) told(TerminalNote(*line->Telnet(), chosen_now));
                }
                return WithProfile(std::move(line), chosen_now);
            };
            return nullptr;
        }
    }
    if (auto where = after("web:")) {
        auto line = WebLine::Open(*where, error);
        if (!line) return fail(error);
        auto held = std::make_shared<std::unique_ptr<WebLine>>(std::move(line));
        answer = [=](std::string& why) -> std::unique_ptr<Line> {
            std::unique_ptr<WebLine> line = std::move(*held);
            if (!line) return nullptr;
            if (waiting) waiting("http://" + line->Where() + "/");
            if (!line->WaitForCaller(-1)) {
                why = "'" + endpoint + "': no caller connected";
                return nullptr;
            }
            // The page's terminal is of the VT family in UTF-8, whatever profile was named.
            return WithProfile(std::move(line), TerminalProfile::kVtUtf8);
        };
        return nullptr;
    }
    error = "unknown endpoint '" + endpoint +
            "' (expected stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT, telnet:[ADDR:]PORT or "
            "web:[ADDR:]PORT)";
    return nullptr;
}

}  // namespace pc::host
