// The one place where the PC waits for the host. Every source of events registers here: the
// caller's lines, the sysop's terminal, the signals that end the program. A look at the host
// (at a safe point) and a wait (the time-slice release, a delay, a line's drain) are the same
// call: one poll over every source, up to a deadline that the caller works out from what its
// devices wait for (the next tick, a UART's character time-out, the end of a lone ESC).
#pragma once

#include <csignal>
#include <cstdint>
#include <limits>
#include <vector>

namespace pc {
class Clock;
}

namespace pc::host {

// Something the loop waits on: a descriptor and the events it wants now. Both are asked
// afresh before every poll, so a source can stop asking for input while it has no room.
class EventSource {
  public:
    virtual ~EventSource() = default;
    // The descriptor, or -1 while there is none to wait on.
    virtual int PollFd() const = 0;
    // POLLIN, POLLOUT, POLLRDHUP as wanted now; 0 for nothing.
    virtual short PollEvents() const = 0;
    // What the poll found (POLLHUP and POLLERR may come unasked).
    virtual void OnPollEvents(short revents) = 0;
};

class EventLoop {
  public:
    explicit EventLoop(Clock& clock);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void Add(EventSource* source);
    void Remove(EventSource* source);

    // One poll over every source and the signals. Waits until one of them is ready or the
    // clock reaches deadline_ns (its monotonic nanoseconds); a deadline already passed only
    // looks. A virtual clock never waits for real: when nothing is ready it moves to the
    // deadline. Returns true when something was ready (a source, or a signal).
    // kNoDeadline waits for a source or a signal alone, on either clock (a virtual clock
    // has no time to move to, and stays): a wait for a caller, which only the host ends.
    bool Poll(int64_t deadline_ns);
    // The same over one source alone and the signals, while the machine's own sources are set
    // aside: a child program runs, with the terminal and perhaps the caller's line, whose
    // input is its own.
    bool Wait(EventSource& only, int64_t deadline_ns);
    static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
    // Waits, polling every other source meanwhile, until fd (a descriptor of the host's that
    // the PC writes to) can take bytes: true then; false once the clock reaches deadline_ns or
    // a signal is ending the program.
    bool WaitWritable(int fd, int64_t deadline_ns);

    Clock& clock() { return clock_; }

  private:
    bool PollOver(EventSource* const* sources, size_t count, int64_t deadline_ns);

    Clock& clock_;
    std::vector<EventSource*> sources_;
};

// The host signal that is ending the program (SIGTERM, SIGHUP, SIGINT, SIGQUIT), or 0. Set by the
// signal handler; the machine halts through the exit chain at its next safe point.
extern volatile sig_atomic_t g_ending_signal;

// Takes SIGTERM, SIGHUP, SIGINT and SIGQUIT for the program (each ends a wait at once; a
// core dump of SIGQUIT's is no use to a board, whose files must be written back) and ignores
// SIGPIPE, since a caller who went away shows as a failed write.
void InstallSignalHandlers();
// As if the signal had arrived (a closed terminal is a hangup).
void NoteSignal(int signo);
// The wake-ups the signals left behind are taken; the signal itself stays noted.
void DrainSignalWakeups();

}  // namespace pc::host
