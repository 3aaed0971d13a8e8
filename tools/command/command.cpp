// The command interpreter shipped with the door, for the children it runs: "/C command" runs
// a batch file as a POSIX shell script or a program, and no command starts an interactive
// shell. The command's words become the program's arguments one by one; no text of the
// command line is ever given to a shell to interpret.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/host/console.h"
#include "pc/machine.h"

namespace {

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool IsDosForm(const std::string& p) {
    return p.find('\\') != std::string::npos ||
           (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])));
}

// DOS names go through the same path mapping as the door's own, on a PC of its own that is
// wired to nothing but the drives.
std::string HostPathOf(const std::string& dos_path, char** envp) {
    static std::unique_ptr<pc::Machine> pc;
    if (!pc) {
        pc::MachineConfig c = pc::MachineConfig::FromHost(0, nullptr, envp);
        c.console = "none";
        c.console_impl = pc::host::MakeHeadlessConsole();
        c.com.clear();
        c.screen_dump.clear();
        c.signals = false;
        c.ems_kb = c.xms_kb = 0;
        pc = std::make_unique<pc::Machine>(std::move(c));
    }
    return pc->dos().HostPath(dos_path);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry of dir that is name without regard to case, the exact spelling first.
std::optional<std::string> FindIn(const std::string& dir, const std::string& name) {
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    if (IsFile(base + name)) return base + name;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0 && IsFile(base + e->d_name) &&
            (!found || *found > base + e->d_name))
            found = base + e->d_name;
    }
    closedir(d);
    return found;
}

bool HasExtension(const std::string& name) {
    size_t slash = name.find_last_of("/\\:");
    size_t dot = name.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// As a DOS interpreter looks for a command: the name as given, then with the extensions of
// what it can run; in the current directory and along PATH when the name has no directory.
std::optional<std::string> FindCommand(const std::string& name, char** envp) {
    std::vector<std::string> names{name};
    if (!HasExtension(name))
        for (const char* ext : {".BAT", ".COM", ".EXE"}) names.push_back(name + ext);
    if (IsDosForm(name)) {
        for (const std::string& n : names) {
            std::string host = HostPathOf(n, envp);
            if (!host.empty() && IsFile(host)) return host;
        }
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        size_t slash = name.find_last_of('/');
        for (const std::string& n : names)
            if (auto f = FindIn(name.substr(0, slash + 1), n.substr(slash + 1))) return f;
        return std::nullopt;
    }
    std::vector<std::string> dirs{""};
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        char sep = p.find(';') != std::string::npos ? ';' : ':';
        size_t start = 0;
        for (;;) {
            size_t end = p.find(sep, start);
            std::string dir = p.substr(start, end == std::string::npos ? end : end - start);
            if (!dir.empty()) dirs.push_back(IsDosForm(dir) ? HostPathOf(dir, envp) : dir);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const std::string& dir : dirs)
        for (const std::string& n : names)
            if (auto f = FindIn(dir, n)) return f;
    return std::nullopt;
}

bool IsBatch(const std::string& path) {
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".bat") == 0;
}

// A batch file from a DOS board ends its lines in CR LF and may end with Ctrl-Z, which DOS
// took as the end of the file. The shell reads a CR as part of the line (a directory name,
// a redirection's file name), so the text it is given ends its lines in LF and stops before
// the Ctrl-Z. Empty when the file is a shell's as it is (or cannot be read: the shell says
// why).
std::optional<std::string> AsShellText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t end = text.find('\x1a');
    bool changed = end != std::string::npos;
    if (changed) text.resize(end);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR before a line end, or the last character of the file.
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
            changed = true;
            continue;
        }
        out += text[i];
    }
    if (!changed) return std::nullopt;
    return out;
}

// The interpreter's PROMPT in the host shell's prompt language: $_ a new line, $p the current
// directory, $g ">", $l "<", $b "|", $q "=", $$ "$", $e the escape character, $h a backspace,
// $n the drive. The rest of the text is shown as it is: the characters a shell would expand
// in a prompt ($, `, \) are escaped, so no text of PROMPT runs as a command.
std::string HostPrompt(const std::string& prompt) {
    std::string ps1;
    for (size_t i = 0; i < prompt.size(); ++i) {
        char c = prompt[i];
        if (c == '$' && i + 1 < prompt.size()) {
            switch (std::tolower(static_cast<unsigned char>(prompt[++i]))) {
                case '_':
                    ps1 += '\n';
                    break;
                case 'p':
                    ps1 += "${PWD}";
                    break;
                case 'g':
                    ps1 += '>';
                    break;
                case 'l':
                    ps1 += '<';
                    break;
                case 'b':
                    ps1 += '|';
                    break;
                case 'q':
                    ps1 += '=';
                    break;
                case '$':
                    ps1 += "\\$";
                    break;
                case 'e':
                    ps1 += '\x1b';
                    break;
                case 'h':
                    ps1 += '\b';
                    break;
                case 'n':
                    ps1 += 'C';
                    break;
                default:
                    break;  // the time, the date, the version: not shown
            }
            continue;
        }
        if (c == '$' || c == '`' || c == '\\') ps1 += '\\';
        ps1 += c;
    }
    return ps1;
}

// A text in single quotes for the shell: each quote closes, is escaped, and opens again.
std::string ShellQuoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

[[noreturn]] void BadCommand() {
    std::fputs("Bad command or file name\n", stderr);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    // The door gives the tail exactly as a DOS program would see it; run from a host shell,
    // the arguments are the tail.
    std::string tail;
    if (const char* t = std::getenv("PC_COMMAND_TAIL")) {
        tail = t;
    } else {
        for (int i = 1; i < argc; ++i) {
            if (i > 1) tail += ' ';
            tail += argv[i];
        }
    }
    std::vector<std::string> words = Words(tail);
    std::vector<std::string> command;
    bool run = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!run && w.size() >= 2 && w[0] == '/' && (w[1] == 'C' || w[1] == 'c')) {
            run = true;
            if (w.size() > 2) command.push_back(w.substr(2));
        } else if (run) {
            command.push_back(w);
        }
        // Before /C: the interpreter's own options (/E:size, /P, a directory), which a host
        // shell has no use for.
    }

    if (!run) {
        // The door's PROMPT as the shell's own. A shell that reads start-up files may set its
        // prompt there; the one that does so by default runs PROMPT_COMMAND before every
        // prompt, which sets it back.
        if (const char* prompt = std::getenv("PROMPT"); prompt && *prompt) {
            std::string ps1 = HostPrompt(prompt);
            setenv("PS1", ps1.c_str(), 1);
            setenv("PROMPT_COMMAND", ("PS1=" + ShellQuoted(ps1)).c_str(), 1);
        }
        // The door's console is the terminal: the shell is the sysop's and has the terminal
        // on all three standard descriptors, so that it is interactive (a prompt, line
        // editing) and its messages are the sysop's to read, not lines in the board's log.
        if (const char* console = std::getenv("PC_CONSOLE");
            console && std::string(console) == "tty") {
            if (int fd = open("/dev/tty", O_RDWR); fd >= 0) {
                for (int std_fd = 0; std_fd < 3; ++std_fd) dup2(fd, std_fd);
                if (fd > 2) close(fd);
            }
        }
        const char* shell = std::getenv("SHELL");
        if (!shell || !*shell) shell = "/bin/sh";
        execl(shell, shell, static_cast<char*>(nullptr));
        std::perror(shell);
        return 1;
    }
    if (command.empty()) return 0;

    std::optional<std::string> found = FindCommand(command[0], envp);
    if (!found) BadCommand();
    std::vector<std::string> args;
    if (IsBatch(*found)) {
        args = {"sh", *found};
        if (std::optional<std::string> text = AsShellText(*found)) {
            // The shell names the batch file in its messages ($0) either way. A text that
            // does not fit one argument, or holds a NUL, goes in a file of its own in memory.
            constexpr size_t kArgumentRoom = 64 * 1024;
            if (text->size() < kArgumentRoom && text->find('\0') == std::string::npos) {
                args = {"sh", "-c", *text, *found};
            } else if (int fd = memfd_create("batch", 0); fd >= 0) {
                for (size_t done = 0; done < text->size();) {
                    ssize_t n = write(fd, text->data() + done, text->size() - done);
                    if (n <= 0) break;
                    done += size_t(n);
                }
                args = {"sh", "/proc/self/fd/" + std::to_string(fd)};
            }
        }
    } else {
        args = {*found};
    }
    args.insert(args.end(), command.begin() + 1, command.end());
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(IsBatch(*found) ? "/bin/sh" : found->c_str(), av.data());
    BadCommand();
}
