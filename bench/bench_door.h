// What the benchmarks that run the real program share: a sample board, starting the door
// headless on it, and reading the kernel's view of the process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "door/records.h"

namespace benchdoor {

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The door idles nowhere but in poll() while it waits for a key.
inline bool Idle(pid_t pid) {
    std::string s = Slurp("/proc/" + std::to_string(pid) + "/syscall");
    long nr = s.empty() ? -1 : std::strtol(s.c_str(), nullptr, 10);
    return nr == 7 || nr == 271;
}

// A scratch board directory with a local caller's drop file and a configuration.
inline std::string MakeBoard(const char* name) {
    std::string tmpl = std::string("/tmp/speedgate-") + name + "-XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    SessionInfo s;
    s.SetUserName("BENCH CALLER");
    s.SetLocalFlag(true);
    s.SetAnsiFlag(true);
    s.SetTimeLeft(60);
    BoardConfig c;
    std::ofstream(dir + "/HRBDOOR.DA0", std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes().data()), SessionInfo::kSize);
    std::ofstream(dir + "/HARBORS.CF0", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes().data()), BoardConfig::kSize);
    return dir;
}

// Starts a program headless in dir, as a board's node starts the door.
inline pid_t SpawnHeadless(const char* path, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        std::string board = "HARBORNET=" + dir;
        char* envp[] = {board.data(), const_cast<char*>("PC_CONSOLE=none"), nullptr};
        char* argv[] = {const_cast<char*>(path), nullptr};
        execve(path, argv, envp);
        _exit(127);
    }
    return pid;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace benchdoor
