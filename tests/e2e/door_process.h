// Runs the real door as a child process on a board directory, as a board would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// True when a system call number is one of the poll family: the numbers are the host's own
// (aarch64 and riscv have no plain poll, only ppoll).
inline bool IsPollCall(long nr) {
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
#ifdef SYS_ppoll_time64
    if (nr == SYS_ppoll_time64) return true;
#endif
    return nr == SYS_ppoll;
}

// True once the process sits in poll(): the door idles nowhere else while it waits for a
// key. Gives up after the deadline.
inline bool WaitUntilIdle(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::string s = Slurp(path);
        long nr = s.empty() ? -1 : std::strtol(s.c_str(), nullptr, 10);
        if (IsPollCall(nr)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The port that a door on a listening endpoint (listen: or telnet: on port 0, which the
// system chooses) says on its log, headless, that it waits for its caller on; 0 when it does
// not say so within the deadline. A port the test chose itself could be anyone's on a busy
// machine.
inline int ListeningPort(const std::string& dir,
                         std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const std::string said = "waiting for a caller on 127.0.0.1:";
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::string log = Slurp(dir + "/stderr.txt");
        if (log.rfind(said, 0) == 0 && log.find('\n') != std::string::npos)
            return std::atoi(log.c_str() + said.size());
    }
    return 0;
}

struct DoorRun {
    int level = -1;      // the exit code, or -1 when it did not end normally
    std::string errout;  // what the door wrote to its standard error
    std::string screen;  // the screen dump
};

// Starts the door in dir with these parameters and extra environment; headless. The board's
// files are in dir too, or in board. program: the door's build to run.
inline pid_t StartDoor(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& board = {},
                       const char* program = SPEEDGATE_BIN) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(err, 2);
        setsid();  // no controlling terminal: headless as on a board's node
        std::vector<std::string> all = {"PATH=/usr/bin:/bin",
                                        "HARBORNET=" + (board.empty() ? dir : board),
                                        "PC_CONSOLE=none", "PC_SCREEN_DUMP=" + dir + "/screen.txt"};
        all.insert(all.end(), env.begin(), env.end());
        std::vector<char*> argv = {const_cast<char*>(program)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline DoorRun Finish(pid_t pid, const std::string& dir) {
    DoorRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.level = WEXITSTATUS(status);
    run.errout = Slurp(dir + "/stderr.txt");
    run.screen = Slurp(dir + "/screen.txt");
    return run;
}

inline DoorRun RunDoor(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    return Finish(StartDoor(dir, args, env), dir);
}

inline std::vector<std::string> Lines(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

}  // namespace e2e
