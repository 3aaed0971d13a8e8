// A child program runs as a shell runs a job: in a process group of its own, which holds the
// foreground of the controlling terminal while it runs (where the program held it), so that
// the terminal's Ctrl-C, Ctrl-\ and Ctrl-Z reach the child and not the program. A signal that
// ends the program reaches the child's whole group, so that nothing the child started is left
// running with the caller's line when the program has ended.
#pragma once

#include <cstdint>

#include "pc/host/event_loop.h"
#include "pc/host/processes.h"

namespace pc::host {

// The waiting is a source of the event loop (the host's word that a child ended or stopped),
// with the grace before the kill on the loop's clock.
class ChildGroup final : public EventSource {
  public:
    // How long the group has to end after the signal that ends the program was passed on to
    // it, as a board gives its own children; then it is killed.
    static constexpr int64_t kGraceNs = 5'000'000'000;

    // Before the start. Looks whether the program holds its terminal's foreground, and takes
    // in the orphans of the child's group (as their subreaper), so that their end can be
    // waited for.
    ChildGroup(Processes& processes, EventLoop& loop);
    ~ChildGroup() override;
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // Starts the program in the group, with the terminal's foreground if the program had it.
    ChildStart Start(const ChildProgram& program);

    // Waits for the child's end and returns its wait status. A signal that ends the program
    // (SIGTERM, SIGHUP, SIGINT, SIGQUIT) is passed on to the whole group, which has kGraceNs
    // to end before it is killed; the wait then lasts until the group is gone. A child that
    // has the terminal and is stopped from it (Ctrl-Z) stops the program too, where it can be
    // stopped, and goes on with it. On a virtual clock the grace passes as the clock moves,
    // in no real time: a group that would end on the signal by itself in real time is
    // killed there, so that case is shown on the host's clock.
    int Wait();

    // The terminal's foreground back to the program, before it touches the terminal again.
    void TakeTerminalBack();

    int PollFd() const override;
    short PollEvents() const override;
    void OnPollEvents(short revents) override;

  private:
    void GiveTerminal();
    void OnStopped();
    void Signal(int signo);
    bool GroupGone();

    Processes& processes_;
    EventLoop& loop_;
    int pid_ = -1;
    int tty_ = -1;             // the controlling terminal, or -1
    bool given_ = false;       // the child's group has the terminal's foreground now
    bool foreground_ = false;  // the program held the foreground when the child started
};

}  // namespace pc::host
