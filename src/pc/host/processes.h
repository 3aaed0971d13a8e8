// The host's processes and signals, as the PC needs them: a DOS program's child is a host
// process, started, waited for and signalled through here, and the host signals that end the
// program are taken here. Each call is one step the host can fail on its own (a fork without
// memory, a wait cut short by a signal, a child that takes no notice of a signal), so a test
// host can wrap the real one and put those faults under the real EXEC service; the policy
// around them (the child's process group, the terminal, the grace before a kill) is
// `ChildGroup`'s, on top of these calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pc::host {

// A host program to run as a child, with what it inherits.
struct ChildProgram {
    std::vector<std::string> argv;  // argv[0] is the host file that is run
    std::vector<std::string> env;
    // The host descriptors that become the child's 0, 1 and 2; -1 gives it the null device.
    int std_fds[3] = {-1, -1, -1};
    // Descriptors the child keeps open across the exec (the caller's lines it is named).
    std::vector<int> inherited;
};

// What a start came to. A child that failed its exec has ended at once and is still to be
// waited for; one that never started has no pid.
struct ChildStart {
    enum Failure { kNone, kDescriptors, kFork, kExec };
    int pid = -1;
    Failure failed = kNone;
    int error = 0;  // the errno of the step that failed
};

// A change in a child's group that a look found.
struct ChildChange {
    enum Kind { kNothing, kEnded, kStopped, kError };
    Kind kind = kNothing;
    int pid = -1;
    int status = 0;  // the host's wait status, for kEnded
    int error = 0;   // the errno, for kError (EINTR, ECHILD)
};

// How a child ended, in the host's terms the EXEC service passes on.
struct ChildEnd {
    bool by_signal = false;
    int code = 0;  // the exit code, or the signal's number
    // Ended by the terminal's interrupt (Ctrl-C), which a shell takes as its own end too.
    bool interrupted = false;
};
ChildEnd EndOfStatus(int status);

class Processes {
  public:
    virtual ~Processes() = default;

    // Whether the file is a program the host can run: 0, or the errno that says why not
    // (ENOENT, ENOTDIR: not there; EACCES: a directory, or not executable; ENOEXEC: neither a
    // host executable nor a script with its interpreter line).
    virtual int Examine(const std::string& path) = 0;

    // Whether fd is an open descriptor of the program's, which a child can inherit.
    virtual bool HasDescriptor(int fd) = 0;

    // Starts the program as a job: in a process group of its own (made from both sides of the
    // fork, whichever runs first), which takes the foreground of terminal (a descriptor, or -1
    // for none) before the exec; the program's signals back to their defaults and nothing
    // held. Returns once the exec is done or has failed.
    virtual ChildStart Start(const ChildProgram& program, int terminal) = 0;

    // Looks, without waiting, at one change of the child's (pid) or of any member of its group
    // (-pid, stops too).
    virtual ChildChange Look(int who) = 0;
    // Waits for the child's end; only after a kill, which it cannot outlast.
    virtual ChildChange AwaitEnd(int pid) = 0;
    // kill(2): a pid, or -pgid for a whole group. 0 or the errno.
    virtual int Signal(int who, int signo) = 0;

    // A descriptor that is readable after a child ended or stopped, while `WatchChildren` is
    // on; its wake-ups are taken with `TakeChildWakeups`. The first watch puts the program in
    // charge of its group's orphans (their subreaper), the last lets go.
    virtual void WatchChildren(bool on) = 0;
    virtual int ChildWakeFd() = 0;
    virtual void TakeChildWakeups() = 0;

    // The host signals that end the program (SIGTERM, SIGHUP, SIGINT, SIGQUIT) taken for it:
    // each is noted (`g_ending_signal`) and ends a wait of the event loop at once; SIGPIPE is
    // ignored, since a caller who went away shows as a failed write.
    virtual void TakeEndingSignals() = 0;
    // As if the terminal's interrupt had come to the program.
    virtual void NoteInterrupt() = 0;
};

// The host's own.
std::unique_ptr<Processes> MakeHostProcesses();

}  // namespace pc::host
