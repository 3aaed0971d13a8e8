// RunChild of an empty batch file through the bundled interpreter, with the door swapped out
// to EMS, to XMS (no EMS) and to a swap file (neither), against running the same interpreter
// on the same batch file directly with fork and exec, in the same run: the cost of the swap,
// the search and the PC around a child.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_door.h"
#include "door/door.h"
#include "door/units.h"
#include "pc/host/console.h"
#include "pc/machine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The interpreter on its own, as a board would start it.
void RunDirectly(const std::string& interpreter) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(interpreter.c_str()), const_cast<char*>("/C"),
                        const_cast<char*>("empty.bat"), nullptr};
        execve(argv[0], argv, environ);
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 101;
    const fs::path bin = fs::path(SPEEDGATE_BIN).parent_path();
    const std::string interpreter = (bin / "command.com").string();
    char tmpl[] = "/tmp/speedgate-runchild-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    fs::current_path(dir);
    std::ofstream("empty.bat").close();
    chmod("empty.bat", 0755);
    setenv("TMP", dir.c_str(), 1);

    struct Method {
        const char* name;
        const char* ems;
        const char* xms;
    };
    const Method methods[] = {{"EMS", "4096", "4096"}, {"XMS", "0", "4096"}, {"file", "0", "0"}};
    int failures = 0;
    for (const Method& m : methods) {
        setenv("PC_EMS", m.ems, 1);
        setenv("PC_XMS", m.xms, 1);
        char* args[] = {argv[0], nullptr};
        pc::MachineConfig c = pc::MachineConfig::FromHost(1, args, environ);
        c.program_path = (bin / "speedgate").string();  // next to the bundled interpreter
        c.console = "none";
        c.console_impl = pc::host::MakeHeadlessConsole();
        c.signals = false;
        auto machine = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();

        std::vector<double> door_ms, direct_ms;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            int16_t r = RunChild("empty.bat");
            door_ms.push_back(Ms(t0));
            if (r != 0) ++failures;
            t0 = Clock::now();
            RunDirectly(interpreter);
            direct_ms.push_back(Ms(t0));
        }
        double door = benchdoor::Median(door_ms), direct = benchdoor::Median(direct_ms);
        std::printf(
            "swap to %-4s: RunChild median %.3f ms, interpreter directly %.3f ms, "
            "ratio %.2f (%d runs)\n",
            m.name, door, direct, door / direct, runs);
    }
    fs::current_path("/");
    fs::remove_all(dir);
    if (failures) std::fprintf(stderr, "%d runs did not return 0\n", failures);
    return failures ? 1 : 0;
}
