#include "pc/host/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/event_loop.h"

namespace pc::host {

namespace {

// Above the standard descriptors, so that putting them in place in the child never
// overwrites one that is still to be placed.
constexpr int kScratchFd = 10;

// A child's end or stop writes a byte here, so that a wait that has begun ends at once and
// one that is about to begin does not miss it.
int g_child_pipe[2] = {-1, -1};

void OnChild(int) {
    if (g_child_pipe[1] >= 0) {
        int saved = errno;
        [[maybe_unused]] ssize_t n = write(g_child_pipe[1], "c", 1);
        errno = saved;
    }
}

// A host executable: a program the host loads or a script with its interpreter line.
bool HasHostFormat(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // the exec gives the reason
    unsigned char head[4] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return (n >= 4 && std::memcmp(head,
                                  "\x7f"
                                  "ELF",
                                  4) == 0) ||
           (n >= 2 && head[0] == '#' && head[1] == '!');
}

ChildChange ChangeOf(pid_t p, int status) {
    ChildChange c;
    if (p == 0) return c;
    if (p < 0) {
        c.kind = ChildChange::kError;
        c.error = errno;
        return c;
    }
    c.kind = WIFSTOPPED(status) ? ChildChange::kStopped : ChildChange::kEnded;
    c.pid = p;
    c.status = status;
    return c;
}

class HostProcesses final : public Processes {
  public:
    int Examine(const std::string& path) override {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) return EACCES;
        return HasHostFormat(path) ? 0 : ENOEXEC;
    }

    bool HasDescriptor(int fd) override { return fcntl(fd, F_GETFD) != -1; }

    ChildStart Start(const ChildProgram& program, int terminal) override {
        ChildStart result;
        std::vector<std::string> args = program.argv, env = program.env;
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child's standard descriptors, taken now, above the ones they replace.
        int std_fds[3] = {-1, -1, -1};
        auto close_all = [&] {
            for (int& fd : std_fds)
                if (fd >= 0) close(fd);
        };
        for (int h = 0; h < 3; ++h) {
            int fd = program.std_fds[h];
            std_fds[h] = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kScratchFd)
                                 : open("/dev/null", O_RDWR | O_CLOEXEC);
            if (std_fds[h] >= 0 && std_fds[h] < kScratchFd) {
                int high = fcntl(std_fds[h], F_DUPFD_CLOEXEC, kScratchFd);
                close(std_fds[h]);
                std_fds[h] = high;
            }
            if (std_fds[h] < 0) {
                result.failed = ChildStart::kDescriptors;
                result.error = errno;
                close_all();
                return result;
            }
        }
        // The exec's failure comes back through here; a successful exec closes it.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            result.failed = ChildStart::kDescriptors;
            result.error = EMFILE;
            close_all();
            return result;
        }

        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (terminal >= 0) {
                // A member of a group in the background may take the foreground only with
                // SIGTTOU held; the mask is set for the program below.
                sigset_t ttou;
                sigemptyset(&ttou);
                sigaddset(&ttou, SIGTTOU);
                sigprocmask(SIG_BLOCK, &ttou, nullptr);
                tcsetpgrp(terminal, getpid());
            }
            for (int i = 0; i < 3; ++i) dup2(std_fds[i], i);
            for (int fd : program.inherited) fcntl(fd, F_SETFD, 0);
            for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGTTOU}) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            int e = errno;
            [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
            _exit(127);
        }
        const int fork_errno = errno;
        close(report[1]);
        close_all();
        if (pid < 0) {
            close(report[0]);
            result.failed = ChildStart::kFork;
            result.error = fork_errno;
            return result;
        }
        result.pid = pid;
        // Whichever side comes first makes the group; the other's call then changes nothing
        // (or fails, once the child has run its program, which is as good).
        setpgid(pid, pid);
        int exec_errno = 0;
        ssize_t n;
        do {
            n = read(report[0], &exec_errno, sizeof exec_errno);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n == sizeof exec_errno) {
            result.failed = ChildStart::kExec;
            result.error = exec_errno;
        }
        return result;
    }

    ChildChange Look(int who) override {
        int status = 0;
        pid_t p = waitpid(who, &status, WNOHANG | (who < 0 ? WUNTRACED : 0));
        return ChangeOf(p, status);
    }

    ChildChange AwaitEnd(int pid) override {
        int status = 0;
        pid_t p = waitpid(pid, &status, 0);
        return ChangeOf(p, status);
    }

    int Signal(int who, int signo) override { return kill(who, signo) == 0 ? 0 : errno; }

    void WatchChildren(bool on) override {
        if (on && watching_++ == 0) {
            if (g_child_pipe[0] < 0 && pipe2(g_child_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
                g_child_pipe[0] = g_child_pipe[1] = -1;
            // The group's processes that lose their parent (the interpreter killed before
            // its program) become the program's children, whose ends it sees and reaps.
            prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            struct sigaction sa {};
            sa.sa_handler = OnChild;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGCHLD, &sa, &chld_before_);
        } else if (!on && watching_ > 0 && --watching_ == 0) {
            sigaction(SIGCHLD, &chld_before_, nullptr);
            if (!was_subreaper_) prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    }
    int ChildWakeFd() override { return g_child_pipe[0]; }
    void TakeChildWakeups() override {
        char buf[64];
        while (g_child_pipe[0] >= 0 && read(g_child_pipe[0], buf, sizeof buf) > 0) {
        }
    }

    void TakeEndingSignals() override { InstallSignalHandlers(); }
    void NoteInterrupt() override { NoteSignal(SIGINT); }

  private:
    int watching_ = 0;
    int was_subreaper_ = 0;
    struct sigaction chld_before_ {};
};

}  // namespace

ChildEnd EndOfStatus(int status) {
    ChildEnd end;
    if (WIFSIGNALED(status)) {
        end.by_signal = true;
        end.code = WTERMSIG(status);
        end.interrupted = end.code == SIGINT;
    } else {
        end.code = WEXITSTATUS(status);
    }
    return end;
}

std::unique_ptr<Processes> MakeHostProcesses() {
    return std::make_unique<HostProcesses>();
}

}  // namespace pc::host
