// Start-up to the logon menu, headless: the real program on a sample board, from fork to the
// moment it idles at the menu, against starting /bin/true in the same run (target: at most
// twice its time). Also the peak resident memory at the menu (target: under 4 MB). With
// --drop [runs]: the same board started with its own files and with another board's
// DOOR32.SYS in the same run, and what reading that file adds. A missed target prints FAIL and
// ends with 0 all the same.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_door.h"
#include "door/drop_formats.h"

namespace {

using namespace benchdoor;
using Clock = std::chrono::steady_clock;

// Reads the kernel's high-water mark of resident memory, in kB; strtol skips the blanks after the
// six characters of the label. The process must still be running, since an exited one has no such
// line and the answer is then -1.
long PeakKb(pid_t pid) {
    std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The pause between two looks at whether the door idles at the menu. Looking without a pause
// (a read of /proc/PID/syscall each time) doubled the door's measured start-up on this
// machine (2.6 against 1.2 ms), as the looks contend with the process they look at; a pause
// of 20 us adds at most about 0.07 ms to the door's figure and nothing to /bin/true's.
void PauseBetweenLooks() {
    usleep(20);
}

// Starts the door headless in dir with these parameters, as SpawnHeadless does.
pid_t SpawnDoor(const std::string& dir, const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        closefrom(3);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        std::string board = "HARBORNET=" + dir;
        char* envp[] = {board.data(), const_cast<char*>("PC_CONSOLE=none"), nullptr};
        std::vector<char*> argv = {const_cast<char*>(SPEEDGATE_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(SPEEDGATE_BIN, argv.data(), envp);
        _exit(127);
    }
    return pid;
}

// Milliseconds from fork to the menu, and the peak memory there; negative when the door
// ended before it.
double TimeToMenu(const std::string& dir, const std::vector<std::string>& args,
                  std::vector<double>& peak_kb) {
    auto t0 = Clock::now();
    pid_t pid = SpawnDoor(dir, args);
    while (!Idle(pid)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "the door ended before the menu (%s)\n", Ending(status).c_str());
            return -1;
        }
        PauseBetweenLooks();
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    peak_kb.push_back(double(PeakKb(pid)));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return ms;
}

// The same board started the design's way and with a DOOR32.SYS of a local caller
// (--drop), one after the other in each round, so that both meet the same machine.
int CompareDropFile(int runs) {
    std::string dir = MakeBoard("bench-drop");
    const std::string door32 =
        "0\r\n0\r\n0\r\nBench Board 1.0\r\n1\r\nBENCH CALLER\r\nBENCH\r\n20\r\n60\r\n1\r\n0\r\n";
    std::ofstream(dir + "/DOOR32.SYS", std::ios::binary) << door32;
    const std::vector<std::string> drop = {"--drop", dir + "/DOOR32.SYS"};
    std::vector<double> own_ms, drop_ms;
    // Each run's peak; their medians are compared, as a few runs' peaks stray by tens of KB.
    std::vector<double> own_peaks, drop_peaks;
    for (int i = 0; i < runs; ++i) {
        // Each goes first in every other round, so neither has the warmer caches throughout.
        double own = 0, with_drop = 0;
        if (i % 2 == 0) {
            own = TimeToMenu(dir, {}, own_peaks);
            with_drop = TimeToMenu(dir, drop, drop_peaks);
        } else {
            with_drop = TimeToMenu(dir, drop, drop_peaks);
            own = TimeToMenu(dir, {}, own_peaks);
        }
        if (own < 0 || with_drop < 0) return 1;
        own_ms.push_back(own);
        drop_ms.push_back(with_drop);
    }
    std::filesystem::remove_all(dir);
    double own = Median(own_ms), with_drop = Median(drop_ms);
    std::printf("start-up to the menu, the board's own files: median %.3f ms over %d runs\n", own,
                runs);
    std::printf("start-up to the menu, --drop DOOR32.SYS:     median %.3f ms\n", with_drop);
    std::printf("ratio (--drop / own files): %.3f\n", with_drop / own);
    const long own_kb = long(Median(own_peaks)), drop_kb = long(Median(drop_peaks));
    std::printf(
        "peak resident memory at the menu, median of the runs: %ld KB own files, %ld KB "
        "--drop\n",
        own_kb, drop_kb);
    // What the reading itself costs, in the process: the text read into the records, as the
    // door's start does it after DOS has read the file.
    ForeignDrop parsed;
    DropFault fault;
    SessionInfo session;
    BoardConfig config;
    constexpr int kParses = 20000;
    auto p0 = Clock::now();
    for (int i = 0; i < kParses; ++i) {
        if (!ParseDropFile(DropFormat::kDoor32, door32, parsed, fault)) return 1;
        FillSession(parsed, session);
        FillBoardFields(parsed, config);
    }
    double parse_us =
        std::chrono::duration<double, std::micro>(Clock::now() - p0).count() / kParses;
    std::printf("DOOR32.SYS's text into the records, in the process: %.2f us a file\n", parse_us);
    // The difference within each round, whose median a busy machine moves less than it moves
    // either median alone.
    std::vector<double> added;
    for (size_t i = 0; i < own_ms.size(); ++i) added.push_back(drop_ms[i] - own_ms[i]);
    std::printf(
        "%s: --drop adds %.3f ms to the start-up, the median of the rounds' differences "
        "(target < 0.1 ms)\n",
        Verdict(Median(added) < 0.1), Median(added));
    // The resident set moves by a few pages from run to run whatever is read.
    std::printf(
        "%s: --drop's peak memory %+ld KB against the own files' (target: no growth "
        "beyond 16 KB of page noise)\n",
        Verdict(drop_kb <= own_kb + 16), drop_kb - own_kb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--drop")
        return CompareDropFile(argc > 2 ? std::atoi(argv[2]) : 201);
    int runs = argc > 1 ? std::atoi(argv[1]) : 51;
    std::string dir = MakeBoard("bench");

    std::vector<double> door_ms, true_ms;
    long peak_kb = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        pid_t pid = SpawnHeadless(SPEEDGATE_BIN, dir);
        while (!Idle(pid)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::fprintf(stderr, "the door ended before the menu (status %d)\n", status);
                return 1;
            }
            PauseBetweenLooks();
        }
        door_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        peak_kb = std::max(peak_kb, PeakKb(pid));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);

        t0 = Clock::now();
        pid = SpawnHeadless("/bin/true", dir);
        waitpid(pid, nullptr, 0);
        true_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::filesystem::remove_all(dir);
    double door = Median(door_ms), anchor = Median(true_ms);
    std::printf("start-up to the menu, headless: median %.2f ms over %d runs (target < 10 ms)\n",
                door, runs);
    std::printf("/bin/true from fork to exit:    median %.2f ms\n", anchor);
    std::printf("ratio (door start-up / /bin/true): %.2f\n", door / anchor);
    std::printf("%s start-up to the menu %.2f times /bin/true's (target <= 2)\n",
                Verdict(door / anchor <= 2.0), door / anchor);
    std::printf("%s peak resident memory at the menu %.2f MB (target < 4 MB)\n",
                Verdict(peak_kb < 4 * 1024), double(peak_kb) / 1024.0);
    return 0;
}
