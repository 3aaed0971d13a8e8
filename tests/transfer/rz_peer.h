// The receiving peer of the transfer tests: Debian's rz as a child process whose standard
// input and output are one end of the line the test gives it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rzpeer {

// Starts rz in dir with these options on fd (its standard input and output); its own
// messages go to dir/../rz.log.
inline pid_t StartRz(const std::string& dir, int fd, const std::vector<std::string>& options) {
    std::string log = dir + ".log";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 0);
        dup2(fd, 1);
        if (err >= 0) dup2(err, 2);
        for (int i = 3; i < 1024; ++i) close(i);
        std::vector<char*> argv = {const_cast<char*>("rz")};
        for (const auto& o : options) argv.push_back(const_cast<char*>(o.c_str()));
        argv.push_back(nullptr);
        execvp("rz", argv.data());
        _exit(127);
    }
    return pid;
}

// rz's exit status; kills it after the deadline (a hung peer fails the test, it does not
// hang it). The pump keeps the door's side going meanwhile, as the door's own wait would:
// the last bytes of a session leave the PC when it is called.
inline int WaitRz(pid_t pid, const std::function<void()>& pump,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (pump)
            pump();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

inline time_t MTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

}  // namespace rzpeer
