// A child program runs as a shell runs a job: in a process group of its own, which holds the
// foreground of the controlling terminal while it runs (where the program held it), so that
// the terminal's Ctrl-C, Ctrl-\ and Ctrl-Z reach the child and not the program. A signal that
// ends the program reaches the child's whole group, so that nothing the child started is left
// running with the caller's line when the program has ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace pc::host {

class ChildGroup {
  public:
    // Before the fork. Looks whether the program holds its terminal's foreground, and takes in
    // the orphans of the child's group (as their subreaper), so that their end can be waited
    // for.
    ChildGroup();
    ~ChildGroup();
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // In the child, between the fork and the exec; calls only what is safe there. Its own
    // group, and the terminal's foreground if the program had it.
    void EnterChild() const;
    // In the program, after the fork: the same from this side, whichever runs first.
    void Started(pid_t pid);

    // Waits for the child's end and returns its wait status. A signal that ends the program
    // (SIGTERM, SIGHUP, SIGINT, SIGQUIT) is passed on to the whole group, which has 5 seconds
    // to end before it is killed; the wait then lasts until the group is gone. A child that
    // has the terminal and is stopped from it (Ctrl-Z) stops the program too, where it can be
    // stopped, and goes on with it.
    int Wait();

    // The terminal's foreground back to the program, before it touches the terminal again.
    void TakeTerminalBack();

  private:
    void GiveTerminal();
    void OnStopped();
    void Signal(int signo) const;

    pid_t pid_ = -1;
    int tty_ = -1;             // the controlling terminal, or -1
    bool given_ = false;       // the child's group has the terminal's foreground now
    bool foreground_ = false;  // the program held the foreground when the child started
    int was_subreaper_ = 0;
    sigset_t mask_before_{};
    struct sigaction chld_before_ {};
};

}  // namespace pc::host
