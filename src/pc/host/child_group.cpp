#include "pc/host/child_group.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "pc/host/event_loop.h"

namespace pc::host {

namespace {

// How long a child's group has to end after the signal that ends the program was passed on
// to it, as a board gives its own children; then it is killed.
constexpr int64_t kGraceNs = 5'000'000'000;
// After the kill: what is still there then (a zombie whose parent does not reap it) is no
// longer waited for.
constexpr int64_t kAfterKillNs = 1'000'000'000;
// How often the group is looked at while its members that are not the program's own
// children end: their ends are told to their parents, not to the program.
constexpr int64_t kGroupLookNs = 20'000'000;

int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A child's end or stop only has to end the sleep.
void OnChild(int) {}

bool GroupGone(pid_t group) {
    return kill(-group, 0) != 0 && errno == ESRCH;
}

}  // namespace

ChildGroup::ChildGroup() {
    tty_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ >= 0) {
        foreground_ = tcgetpgrp(tty_) == getpgrp();
        if (!foreground_) {
            close(tty_);
            tty_ = -1;
        }
    }
    // The group's processes that lose their parent (the interpreter killed before its
    // program) become the program's children, whose ends it sees and reaps itself.
    prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A stop or an end of a child wakes the wait; both are let in only inside its sleep.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &mask_before_);
    struct sigaction sa {};
    sa.sa_handler = OnChild;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &chld_before_);
}

ChildGroup::~ChildGroup() {
    TakeTerminalBack();
    if (tty_ >= 0) close(tty_);
    sigaction(SIGCHLD, &chld_before_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
    if (!was_subreaper_) prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void ChildGroup::EnterChild() const {
    setpgid(0, 0);
    if (foreground_) {
        // A member of a group in the background may take the foreground only with SIGTTOU
        // held; the child's mask is set for the program it runs afterwards.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(tty_, getpid());
    }
}

void ChildGroup::Started(pid_t pid) {
    pid_ = pid;
    // Whichever side comes first makes the group; the other's call then changes nothing (or
    // fails, once the child has run its program, which is as good).
    setpgid(pid, pid);
    GiveTerminal();
}

void ChildGroup::GiveTerminal() {
    if (!foreground_ || pid_ <= 0) return;
    tcsetpgrp(tty_, pid_);
    given_ = true;
}

void ChildGroup::TakeTerminalBack() {
    if (!given_) return;
    given_ = false;
    // The program is in the background of its terminal now: it takes the foreground back
    // with SIGTTOU held, or the call would stop it.
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetpgrp(tty_, getpgrp());
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void ChildGroup::Signal(int signo) const {
    // A child whose group could not be made is signalled alone.
    if (kill(-pid_, signo) != 0) kill(pid_, signo);
}

// The terminal's Ctrl-Z stopped the child's group. As under a shell, the program stops with
// it, so that the sysop's own shell has the terminal again; where the program cannot be
// stopped (its group has no shell above it to continue it) the stop is dropped. Either way
// the child goes on when the program does.
void ChildGroup::OnStopped() {
    TakeTerminalBack();
    kill(getpid(), SIGTSTP);  // SIGTSTP is not held: the stop, if any, is over when this returns
    GiveTerminal();
    Signal(SIGCONT);
}

int ChildGroup::Wait() {
    sigset_t held, before, outside;
    sigemptyset(&held);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &before);
    outside = before;
    sigdelset(&outside, SIGCHLD);
    int status = 0;
    bool ended = false;
    int passed_on = 0;
    bool killed = false;
    int64_t deadline = 0;
    for (;;) {
        // What has changed in the group: ends reaped (the child's, and its orphans' that came
        // to the program), stops.
        int st = 0;
        pid_t p;
        bool stopped = false;
        while ((p = waitpid(-pid_, &st, WNOHANG | WUNTRACED)) > 0) {
            if (WIFSTOPPED(st)) {
                stopped = true;
            } else if (p == pid_) {
                status = st;
                ended = true;
            }
        }
        if (!ended && waitpid(pid_, &st, WNOHANG) == pid_) {
            status = st;
            ended = true;
        }

        const int signo = g_ending_signal;
        if (signo != 0 && passed_on == 0) {
            passed_on = signo;
            Signal(signo);
            Signal(SIGCONT);  // a stopped group takes its signal only when it goes on
            deadline = MonotonicNs() + kGraceNs;
        } else if (stopped && passed_on != 0) {
            Signal(SIGCONT);
        } else if (stopped && given_) {
            OnStopped();
            continue;
        }

        // Without the program's ending, the child's end is the end of the wait, as it always
        // was: what it left running in the background is its own. With it, the whole group
        // has to be gone.
        if (ended && (passed_on == 0 || GroupGone(pid_))) break;
        const int64_t now = MonotonicNs();
        if (passed_on != 0 && now >= deadline) {
            if (killed && ended) break;  // what is left cannot be reaped here
            if (killed) {
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            Signal(SIGKILL);
            killed = true;
            deadline = now + kAfterKillNs;
        }
        // The sleep: until a child's end or stop, or a signal; with the ending passed on, in
        // short steps too, for the members that are others' children.
        timespec step{};
        timespec* timeout = nullptr;
        if (passed_on != 0) {
            int64_t left = std::clamp<int64_t>(deadline - MonotonicNs(), 0, kGroupLookNs);
            step = {time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            timeout = &step;
        }
        ppoll(nullptr, 0, timeout, &outside);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    TakeTerminalBack();
    return status;
}

}  // namespace pc::host
