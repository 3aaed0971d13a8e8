// EXEC and the child's return code: a DOS program's child is a host process. What it is
// given is what a DOS child inherits: the standard handles as the parent's handle table has
// them now, the environment block, the command tail; and the caller's line, which stays open
// across the call.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/dos_internal.h"
#include "pc/host/child_group.h"
#include "pc/host/console.h"
#include "pc/host/event_loop.h"
#include "pc/keyboard.h"
#include "pc/video.h"

namespace pc {

using namespace dosimpl;

namespace {

// Above the standard descriptors, so that putting them in place in the child never
// overwrites one that is still to be placed.
constexpr int kScratchFd = 10;

bool IsDosForm(const std::string& p) {
    return p.find('\\') != std::string::npos ||
           (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])));
}

std::vector<std::string> Words(std::string_view tail) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < tail.size()) {
        while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t')) ++i;
        size_t start = i;
        while (i < tail.size() && tail[i] != ' ' && tail[i] != '\t') ++i;
        if (i > start) words.emplace_back(tail.substr(start, i - start));
    }
    return words;
}

bool IsComVariable(const std::string& s) {
    return s.size() > 7 && s.compare(0, 6, "PC_COM") == 0 && s[6] >= '1' && s[6] <= '8' &&
           s[7] == '=';
}

uint16_t ExecError(int e) {
    switch (e) {
        case ENOENT:
            return doserr::kFileNotFound;
        case ENOTDIR:
            return doserr::kPathNotFound;
        case ENOEXEC:
            return 11;  // bad format
        case ENOMEM:
        case E2BIG:
        case EAGAIN:
            return doserr::kNotEnoughMemory;
        default:
            return doserr::kAccessDenied;
    }
}

// A host executable: a program the host loads or a script with its interpreter line.
bool HasHostFormat(const std::string& host) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // execve gives the reason
    unsigned char head[4] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return (n >= 4 && std::memcmp(head,
                                  "\x7f"
                                  "ELF",
                                  4) == 0) ||
           (n >= 2 && head[0] == '#' && head[1] == '!');
}

// The host descriptor of the caller's line on COMn that a child can inherit, or -1.
// HOOK(com-lines): an inherited endpoint (fd:N) is the descriptor the door itself was given,
// so the child gets the very same one. The other endpoints (tty:, listen:, telnet:) hold their
// descriptor inside the host line; they need the line interface to name it before a child
// can be given them.
int LineFdForChild(const MachineConfig& config, int com) {
    auto it = config.com.find(com);
    if (it == config.com.end() || it->second.compare(0, 3, "fd:") != 0) return -1;
    const std::string digits = it->second.substr(3);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int fd = std::stoi(digits);
    // The standard descriptors are the child's standard handles.
    if (fd <= 2 || fcntl(fd, F_GETFD) == -1) return -1;
    return fd;
}

}  // namespace

uint16_t Dos::Exec(std::string_view path, uint16_t environment, std::string_view tail) {
    Memory& mem = m_.mem();
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host))
        return err == doserr::kInvalidDrive ? doserr::kPathNotFound : err;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0)
        return errno == ENOENT ? MissingError(host) : ExecError(errno);
    if (S_ISDIR(st.st_mode) || access(host.c_str(), X_OK) != 0) return doserr::kAccessDenied;
    if (!HasHostFormat(host)) return 11;

    // The environment in host form: PATH separated by ":" again, and the exact tail for a
    // child that reads its parameters as DOS gives them.
    std::vector<std::string> env;
    uint16_t seg = environment ? environment : EnvironmentSegment();
    if (seg != 0) {
        uint16_t off = 0;
        for (;;) {
            std::string s = mem.ReadAsciiz({seg, off}, 32768);
            if (s.empty()) break;
            off = uint16_t(off + s.size() + 1);
            if (s.compare(0, 5, "PATH=") == 0) {
                std::string value, entry;
                std::string rest = s.substr(5) + ';';
                for (char c : rest) {
                    if (c != ';') {
                        entry += c;
                        continue;
                    }
                    if (!entry.empty()) {
                        std::string mapped = IsDosForm(entry) ? HostPath(entry) : entry;
                        if (!value.empty()) value += ':';
                        value += mapped.empty() ? entry : mapped;
                    }
                    entry.clear();
                }
                s = "PATH=" + value;
            }
            if (s.compare(0, 16, "PC_COMMAND_TAIL=") == 0 || IsComVariable(s)) continue;
            // The time zone the PC made for DOS goes back to the host's own.
            if (!impl_->zone_dos.empty() && s == impl_->zone_dos) {
                if (impl_->zone_host.empty()) continue;
                s = impl_->zone_host;
            }
            env.push_back(s);
            if (off > 32767) break;
        }
    }
    env.push_back("PC_COMMAND_TAIL=" + std::string(tail));
    // What the local screen is, for a child that takes the terminal for the sysop (the
    // interpreter's shell) or that is a program on this PC itself; a board's own setting stays.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.compare(0, 11, "PC_CONSOLE=") == 0; }))
        env.push_back(m_.console().IsHeadless() ? "PC_CONSOLE=none" : "PC_CONSOLE=tty");
    std::vector<int> line_fds;
    for (int com = 1; com <= 8; ++com) {
        int fd = LineFdForChild(m_.config(), com);
        if (fd < 0) continue;
        line_fds.push_back(fd);
        env.push_back("PC_COM" + std::to_string(com) + "=fd:" + std::to_string(fd));
    }
    std::vector<std::string> args = Words(tail);
    args.insert(args.begin(), host);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child's standard descriptors, taken now: a handle that leads to no host file (not
    // open, AUX or PRN) gives the child the null device.
    int std_fds[3] = {-1, -1, -1};
    auto close_all = [&] {
        for (int& fd : std_fds)
            if (fd >= 0) close(fd);
    };
    for (uint16_t h = 0; h < 3; ++h) {
        int fd = HostFd(h);
        std_fds[h] = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kScratchFd)
                             : open("/dev/null", O_RDWR | O_CLOEXEC);
        if (std_fds[h] >= 0 && std_fds[h] < kScratchFd) {
            int high = fcntl(std_fds[h], F_DUPFD_CLOEXEC, kScratchFd);
            close(std_fds[h]);
            std_fds[h] = high;
        }
        if (std_fds[h] < 0) {
            uint16_t err = errno == EMFILE ? doserr::kTooManyOpenFiles : FromErrno(errno);
            close_all();
            return err;
        }
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close_all();
        return doserr::kTooManyOpenFiles;
    }

    // The sysop sees the program's last text before the child has the terminal.
    m_.console().Present(mem, m_.video());
    m_.console().Suspend();
    m_.DrainLines();
    std::fflush(nullptr);

    // As a shell runs a job: the child in a group of its own, with the terminal while it
    // runs, so the terminal's Ctrl-C and Ctrl-\ are the child's; the board's signals to the
    // program reach the whole group.
    host::ChildGroup group;
    pid_t pid = fork();
    if (pid == 0) {
        group.EnterChild();
        for (int i = 0; i < 3; ++i) dup2(std_fds[i], i);
        for (int fd : line_fds) fcntl(fd, F_SETFD, 0);
        for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGTTOU}) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    close_all();

    uint16_t err = doserr::kOk;
    if (pid < 0) {
        err = doserr::kNotEnoughMemory;
    } else {
        group.Started(pid);
        int exec_errno = 0;
        ssize_t n;
        do {
            n = read(report[0], &exec_errno, sizeof exec_errno);
        } while (n < 0 && errno == EINTR);
        int status = group.Wait();
        if (n == sizeof exec_errno) {
            err = ExecError(exec_errno);
        } else if (WIFSIGNALED(status)) {
            int signo = WTERMSIG(status);
            impl_->child_result = uint16_t((childend::kSignal << 8) | uint8_t(signo));
            // As a shell does: a child that Ctrl-C ended ends the program too (the door's
            // emergency exit), once the program is itself again. A child that takes Ctrl-C
            // for its own (an interactive shell) does not.
            if (signo == SIGINT) host::NoteSignal(SIGINT);
        } else {
            impl_->child_result = uint16_t(WEXITSTATUS(status));
        }
    }
    close(report[0]);

    m_.console().Resume();
    m_.keyboard().ResetTerminal();
    m_.console().Present(mem, m_.video());
    return err;
}

uint16_t Dos::TakeChildResult() {
    uint16_t r = impl_->child_result;
    impl_->child_result = 0;
    return r;
}

}  // namespace pc
