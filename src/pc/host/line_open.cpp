#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pc/clock.h"
#include "pc/host/event_loop.h"
#include "pc/host/line.h"
#include "pc/host/line_fd.h"
#include "pc/host/line_socket.h"
#include "pc/host/line_web.h"
#include "pc/host/terminal_profile.h"

namespace pc::host {

namespace {

// F_GETFD only reads the descriptor's flags, so the test leaves the descriptor as it was.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

bool ParseFd(const std::string& text, int& fd) {
    // Nine digits reach at most 999999999, which fits an int, so the loop below cannot overflow.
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
constexpr int64_t kTerminalTypeWaitNs = 1'000'000'000;

// A listen: or telnet: caller. The listener is looked at first; once the caller is taken,
// a telnet client with profile=auto is given a second (on the waiting machine's clock) to say
// what its terminal is, and what it types meanwhile is kept.
class ListenWait final : public CallerWait {
  public:
    ListenWait(std::unique_ptr<ListenLine> line, std::string endpoint, TerminalProfile profile,
               bool await_type, std::function<void(const std::string&)> told)
        : line_(std::move(line)),
          endpoint_(std::move(endpoint)),
          profile_(profile),
          await_type_(await_type),
          told_(std::move(told)) {}

    int PollFd() const override { return line_ ? line_->PollFd() : -1; }
    short PollEvents() const override { return line_ ? line_->PollEvents() : 0; }
    void OnPollEvents(short revents) override {
        line_->HostEvents(revents);
        line_->Look();
    }
    std::string Where() const override { return line_->Where(); }
    bool Answered(int64_t now_ns) override {
        if (line_->Listening()) return false;
        if (!await_type_) return true;
        if (type_deadline_ns_ < 0) type_deadline_ns_ = now_ns + kTerminalTypeWaitNs;
        return line_->TerminalTypeAwaited() || now_ns >= type_deadline_ns_;
    }
    int64_t DeadlineNs(int64_t) const override {
        return line_->Listening() ? -1 : type_deadline_ns_;
    }
    std::unique_ptr<Line> Take(std::string& error) override {
        if (!line_) return nullptr;
        if (line_->Listening()) {
            error = "'" + endpoint_ + "': no caller connected";
            return nullptr;
        }
        TerminalProfile chosen = profile_;
        if (await_type_) {
            line_->Flush();
            chosen = ProfileForTerminalType(line_->Telnet()->TerminalType());
            if (told_) told_(TerminalNote(*line_->Telnet(), chosen));
        }
        return WithProfile(std::move(line_), chosen);
    }

  private:
    std::unique_ptr<ListenLine> line_;
    std::string endpoint_;
    TerminalProfile profile_;
    bool await_type_;
    std::function<void(const std::string&)> told_;
    int64_t type_deadline_ns_ = -1;
};

// A web: caller: the line's server answers page requests meanwhile, and its connections' time
// limits are deadlines of the wait.
class WebWait final : public CallerWait {
  public:
    WebWait(std::unique_ptr<WebLine> line, std::string endpoint)
        : line_(std::move(line)), endpoint_(std::move(endpoint)) {}

    int PollFd() const override { return line_ ? line_->PollFd() : -1; }
    short PollEvents() const override { return line_ ? line_->PollEvents() : 0; }
    void OnPollEvents(short) override { line_->Look(); }
    std::string Where() const override { return "http://" + line_->Where() + "/"; }
    bool Answered(int64_t) override {
        if (line_->NsToNextEvent() == 0) line_->Look();
        return line_->HasCaller();
    }
    int64_t DeadlineNs(int64_t now_ns) const override {
        int64_t d = line_->NsToNextEvent();
        return d < 0 ? -1 : now_ns + d;
    }
    std::unique_ptr<Line> Take(std::string& error) override {
        if (!line_) return nullptr;
        if (!line_->HasCaller()) {
            error = "'" + endpoint_ + "': no caller connected";
            return nullptr;
        }
        // The page's terminal is of the VT family in UTF-8, whatever profile was named.
        return WithProfile(std::move(line_), TerminalProfile::kVtUtf8);
    }

  private:
    std::unique_ptr<WebLine> line_;
    std::string endpoint_;
};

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
    std::unique_ptr<Line> line = OpenLineToAnswer(endpoint, profile, error, told, answer);
    if (!answer) return line;
    if (waiting) waiting(answer->Where());
    WaitAlone(*answer, -1);
    return answer->Take(error);
}

bool AwaitCaller(EventLoop& loop, CallerWait& wait, int64_t until_ns) {
    loop.Add(&wait);
    bool answered = false;
    for (;;) {
        int64_t now = loop.clock().MonotonicNs();
        if ((answered = wait.Answered(now))) break;
        if (g_ending_signal != 0 || (until_ns >= 0 && now >= until_ns)) break;
        int64_t deadline = wait.DeadlineNs(now);
        if (until_ns >= 0 && (deadline < 0 || until_ns < deadline)) deadline = until_ns;
        loop.Poll(deadline < 0 ? EventLoop::kNoDeadline : deadline);
    }
    loop.Remove(&wait);
    return answered;
}

bool WaitAlone(CallerWait& wait, int timeout_ms) {
    HostClock clock;
    EventLoop loop(clock);
    int64_t until = timeout_ms < 0 ? -1 : clock.MonotonicNs() + int64_t(timeout_ms) * 1'000'000;
    return AwaitCaller(loop, wait, until);
}

std::unique_ptr<Line> OpenLineToAnswer(const std::string& endpoint, TerminalProfile profile,
                                       std::string& error,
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
            answer =
                std::make_unique<ListenWait>(std::move(line), endpoint, chosen,
                                             telnet && profile == TerminalProfile::kAuto, told);
            return nullptr;
        }
    }
    if (auto where = after("web:")) {
        auto line = WebLine::Open(*where, error);
        if (!line) return fail(error);
        answer = std::make_unique<WebWait>(std::move(line), endpoint);
        return nullptr;
    }
    error = "unknown endpoint '" + endpoint +
            "' (expected stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT, telnet:[ADDR:]PORT or "
            "web:[ADDR:]PORT)";
    return nullptr;
}

}  // namespace pc::host
