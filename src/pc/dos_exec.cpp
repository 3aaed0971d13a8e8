// EXEC and the child's return code: a DOS program's child is a host process. What it is
// given is what a DOS child inherits: the standard handles as the parent's handle table has
// them now, the environment block, the command tail; and the caller's line, which stays open
// across the call.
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
#include "pc/host/processes.h"
#include "pc/keyboard.h"
#include "pc/video.h"

namespace pc {

using namespace dosimpl;

namespace {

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

// The host descriptor of the caller's line on COMn that a child can inherit, or -1.
// HOOK(com-lines): an inherited endpoint (fd:N) is the descriptor the door itself was given,
// so the child gets the very same one. The other endpoints (tty:, listen:, telnet:) hold their
// descriptor inside the host line; they need the line interface to name it before a child
// can be given them.
int LineFdForChild(const MachineConfig& config, host::Processes& processes, int com) {
    auto it = config.com.find(com);
    if (it == config.com.end() || it->second.compare(0, 3, "fd:") != 0) return -1;
    const std::string digits = it->second.substr(3);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int fd = std::stoi(digits);
    // The standard descriptors are the child's standard handles.
    if (fd <= 2 || !processes.HasDescriptor(fd)) return -1;
    return fd;
}

}  // namespace

uint16_t Dos::Exec(std::string_view path, uint16_t environment, std::string_view tail) {
    Memory& mem = m_.mem();
    std::string host;
    if (uint16_t err = impl_->Resolve(path, host))
        return err == doserr::kInvalidDrive ? doserr::kPathNotFound : err;
    host::Processes& processes = m_.processes();
    if (int e = processes.Examine(host))
        return e == ENOENT ? MissingError(impl_->host_files, host) : ExecError(e);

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
        int fd = LineFdForChild(m_.config(), processes, com);
        if (fd < 0) continue;
        line_fds.push_back(fd);
        env.push_back("PC_COM" + std::to_string(com) + "=fd:" + std::to_string(fd));
    }
    host::ChildProgram program;
    program.argv = Words(tail);
    program.argv.insert(program.argv.begin(), host);
    program.env = std::move(env);
    program.inherited = std::move(line_fds);
    // The child's standard descriptors: a handle that leads to no host file (not open, AUX or
    // PRN) gives the child the null device.
    for (uint16_t h = 0; h < 3; ++h) program.std_fds[h] = HostFd(h);

    // The sysop sees the program's last text before the child has the terminal.
    m_.console().Present(mem, m_.video());
    m_.console().Suspend();
    m_.DrainLines();
    std::fflush(nullptr);

    // As a shell runs a job: the child in a group of its own, with the terminal while it
    // runs, so the terminal's Ctrl-C and Ctrl-\ are the child's; the board's signals to the
    // program reach the whole group.
    uint16_t err = doserr::kOk;
    {
        host::ChildGroup group(processes, m_.loop());
        host::ChildStart start = group.Start(program);
        if (start.failed == host::ChildStart::kDescriptors) {
            err = start.error == EMFILE ? doserr::kTooManyOpenFiles : FromErrno(start.error);
        } else if (start.failed == host::ChildStart::kFork) {
            err = doserr::kNotEnoughMemory;
        } else {
            host::ChildEnd end = host::EndOfStatus(group.Wait());
            if (start.failed == host::ChildStart::kExec) {
                err = ExecError(start.error);
            } else if (end.by_signal) {
                impl_->child_result = uint16_t((childend::kSignal << 8) | uint8_t(end.code));
                // As a shell does: a child that Ctrl-C ended ends the program too (the door's
                // emergency exit), once the program is itself again. A child that takes Ctrl-C
                // for its own (an interactive shell) does not.
                if (end.interrupted) processes.NoteInterrupt();
            } else {
                impl_->child_result = uint16_t(end.code);
            }
        }
    }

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
