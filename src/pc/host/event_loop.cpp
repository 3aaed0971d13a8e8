#include "pc/host/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pc/clock.h"

namespace pc::host {

volatile sig_atomic_t g_ending_signal = 0;

namespace {

// The signal handler writes a byte here, so that a wait that has already begun ends at once.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
    if (g_ending_signal == 0) g_ending_signal = signo;
    if (g_signal_pipe[1] >= 0) {
        int saved = errno;
        [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], "s", 1);
        errno = saved;
    }
}

constexpr size_t kMaxFds = 16;

}  // namespace

void InstallSignalHandlers() {
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void NoteSignal(int signo) {
    OnSignal(signo);
}

void DrainSignalWakeups() {
    char buf[64];
    while (g_signal_pipe[0] >= 0 && read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
}

EventLoop::EventLoop(Clock& clock) : clock_(clock) {}

void EventLoop::Add(EventSource* source) {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
        sources_.push_back(source);
}

void EventLoop::Remove(EventSource* source) {
    std::erase(sources_, source);
}

bool EventLoop::Poll(int64_t deadline_ns) {
    return PollOver(sources_.data(), sources_.size(), deadline_ns);
}

bool EventLoop::Wait(EventSource& only, int64_t deadline_ns) {
    EventSource* one = &only;
    return PollOver(&one, 1, deadline_ns);
}

bool EventLoop::PollOver(EventSource* const* sources_in, size_t count, int64_t deadline_ns) {
    pollfd fds[kMaxFds];
    EventSource* owner[kMaxFds];
    nfds_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        EventSource* s = sources_in[i];
        // A descriptor asked for nothing is still polled: its hangup shows all the same.
        int fd = s->PollFd();
        if (fd < 0 || n == kMaxFds - 1) continue;
        owner[n] = s;
        fds[n++] = {fd, s->PollEvents(), 0};
    }
    nfds_t sources = n;
    bool forever = deadline_ns == kNoDeadline;
    int64_t wait_ns = forever ? 0 : std::max<int64_t>(0, deadline_ns - clock_.MonotonicNs());
    bool virtual_clock = clock_.IsVirtual() && !forever;
    // Nothing to look at and nothing to wait for: no call to make (a signal is seen at the
    // safe point all the same).
    if (sources == 0 && !forever && (wait_ns == 0 || virtual_clock)) {
        if (virtual_clock && wait_ns > 0) clock_.Idle(deadline_ns);
        return false;
    }
    if (g_signal_pipe[0] >= 0) fds[n++] = {g_signal_pipe[0], POLLIN, 0};
    timespec timeout{};
    if (!virtual_clock) timeout = {time_t(wait_ns / 1'000'000'000), long(wait_ns % 1'000'000'000)};
    int ready = ppoll(fds, n, forever ? nullptr : &timeout, nullptr);
    if (ready < 0) return g_ending_signal != 0;  // EINTR: a signal, seen at the safe point
    if (ready == 0) {
        if (virtual_clock && wait_ns > 0) clock_.Idle(deadline_ns);
        return false;
    }
    for (nfds_t i = 0; i < sources; ++i)
        if (fds[i].revents) owner[i]->OnPollEvents(fds[i].revents);
    return true;
}

bool EventLoop::WaitWritable(int fd, int64_t deadline_ns) {
    struct Room final : EventSource {
        int fd = -1;
        bool ready = false;
        int PollFd() const override { return fd; }
        short PollEvents() const override { return POLLOUT; }
        // An error or a hangup is the next write's to tell.
        void OnPollEvents(short) override { ready = true; }
    } room;
    room.fd = fd;
    Add(&room);
    while (!room.ready && g_ending_signal == 0 && clock_.MonotonicNs() < deadline_ns)
        Poll(deadline_ns);
    Remove(&room);
    return room.ready;
}

}  // namespace pc::host
