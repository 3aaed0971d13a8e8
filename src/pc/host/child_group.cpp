#include "pc/host/child_group.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pc/clock.h"

namespace pc::host {

namespace {

// After the kill: what is still there then (a zombie whose parent does not reap it) is no
// longer waited for.
constexpr int64_t kAfterKillNs = 1'000'000'000;
// How often the group is looked at while its members that are not the program's own
// children end: their ends are told to their parents, not to the program.
constexpr int64_t kGroupLookNs = 20'000'000;

}  // namespace

ChildGroup::ChildGroup(Processes& processes, EventLoop& loop) : processes_(processes), loop_(loop) {
    tty_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ >= 0) {
        foreground_ = tcgetpgrp(tty_) == getpgrp();
        if (!foreground_) {
            close(tty_);
            tty_ = -1;
        }
    }
    processes_.WatchChildren(true);
}

ChildGroup::~ChildGroup() {
    TakeTerminalBack();
    if (tty_ >= 0) close(tty_);
    processes_.WatchChildren(false);
}

ChildStart ChildGroup::Start(const ChildProgram& program) {
    ChildStart start = processes_.Start(program, foreground_ ? tty_ : -1);
    pid_ = start.pid;
    GiveTerminal();
    return start;
}

int ChildGroup::PollFd() const {
    return processes_.ChildWakeFd();
}

short ChildGroup::PollEvents() const {
    return POLLIN;
}

void ChildGroup::OnPollEvents(short) {
    // The wake-ups are taken before every look, in Wait.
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

void ChildGroup::Signal(int signo) {
    // A child whose group could not be made is signalled alone.
    if (processes_.Signal(-pid_, signo) != 0) processes_.Signal(pid_, signo);
}

bool ChildGroup::GroupGone() {
    return processes_.Signal(-pid_, 0) == ESRCH;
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
    Clock& clock = loop_.clock();
    int status = 0;
    bool ended = false;
    int passed_on = 0;
    bool killed = false;
    int64_t deadline = 0;
    for (;;) {
        // Taken before the look: a change after it wakes the wait below.
        processes_.TakeChildWakeups();
        // What has changed in the group: ends reaped (the child's, and its orphans' that came
        // to the program), stops. A look that a signal cut short is made again.
        bool stopped = false;
        for (;;) {
            ChildChange c = processes_.Look(-pid_);
            if (c.kind == ChildChange::kError && c.error == EINTR) continue;
            if (c.kind == ChildChange::kStopped) {
                stopped = true;
            } else if (c.kind == ChildChange::kEnded) {
                if (c.pid == pid_) {
                    status = c.status;
                    ended = true;
                }
            } else {
                break;
            }
        }
        while (!ended) {
            ChildChange c = processes_.Look(pid_);
            if (c.kind == ChildChange::kError && c.error == EINTR) continue;
            if (c.kind == ChildChange::kEnded) {
                status = c.status;
                ended = true;
            }
            break;
        }

        const int signo = g_ending_signal;
        // The signal stays noted for the machine; its wake-ups would only end every wait.
        if (signo != 0) DrainSignalWakeups();
        if (signo != 0 && passed_on == 0) {
            passed_on = signo;
            Signal(signo);
            Signal(SIGCONT);  // a stopped group takes its signal only when it goes on
            deadline = clock.MonotonicNs() + kGraceNs;
        } else if (stopped && passed_on != 0) {
            Signal(SIGCONT);
        } else if (stopped && given_) {
            OnStopped();
            continue;
        }

        // Without the program's ending, the child's end is the end of the wait, as it always
        // was: what it left running in the background is its own. With it, the whole group
        // has to be gone.
        if (ended && (passed_on == 0 || GroupGone())) break;
        const int64_t now = clock.MonotonicNs();
        if (passed_on != 0 && now >= deadline) {
            if (killed && ended) break;  // what is left cannot be reaped here
            if (killed) {
                // SIGKILL cannot be outlasted: the child's end is certain now.
                for (;;) {
                    ChildChange c = processes_.AwaitEnd(pid_);
                    if (c.kind == ChildChange::kError && c.error == EINTR) continue;
                    if (c.kind == ChildChange::kEnded) status = c.status;
                    break;
                }
                break;
            }
            Signal(SIGKILL);
            killed = true;
            deadline = now + kAfterKillNs;
        }
        // The wait: until a child's end or stop, or a signal; with the ending passed on, in
        // short steps too, for the members that are others' children.
        loop_.Wait(*this, passed_on != 0 ? std::min(deadline, now + kGroupLookNs)
                                         : EventLoop::kNoDeadline);
    }
    TakeTerminalBack();
    return status;
}

}  // namespace pc::host
