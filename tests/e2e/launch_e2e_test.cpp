// The real program runs the chosen logon's batch file through the bundled interpreter: the
// sysop picks "fAST" on the local keyboard of a real terminal, the batch file runs, and the
// door ends with level 0 after writing the drop file back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "door/records.h"
#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

// Reads what the door writes until it waits for a key again (or ends); after a key, only
// once it has drawn something, so that the next key is not typed ahead of it.
std::string DrainUntilIdle(int master, pid_t pid) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            continue;
        }
        if (!out.empty() && e2e::WaitUntilIdle(pid, std::chrono::seconds(0))) break;
    }
    return out;
}

void DrainToEnd(int master) {
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return;
        if (read(master, buf, sizeof buf) <= 0) return;
    }
}

TEST(LaunchE2e, TheChosenBatchFileRunsAndTheDoorEndsNormally) {
    testpc::TempDir dir;
    SessionInfo s = testpc::SampleSession();
    BoardConfig c = testpc::SampleConfig();
    testpc::WriteBoardFiles(dir.path(), s, c);
    // The batch file spoils the drop file: only the door's write-back after it makes it whole.
    const std::string batch = "echo \"$0\" > fast-ran.txt\nprintf x > HRBDOOR.DA0\nexit 7\n";
    testpc::WriteFile(dir.path() + "/fast.bat", batch.data(), batch.size());
    chmod((dir.path() + "/fast.bat").c_str(), 0755);

    int master = -1;
    winsize ws{30, 100, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        std::string board = "HARBORNET=" + dir.path();
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), board.data(),
                        const_cast<char*>("TERM=xterm"), nullptr};
        char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
        execve(SPEEDGATE_BIN, argv, envp);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    DrainUntilIdle(master, pid);
    ASSERT_EQ(write(master, "\x1b[B", 3), 3);  // normal -> fast
    DrainUntilIdle(master, pid);
    ASSERT_EQ(write(master, "\r", 1), 1);
    DrainToEnd(master);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // whatever the batch file returned
    EXPECT_FALSE(e2e::Slurp(dir.path() + "/fast-ran.txt").empty());
    std::string drop = e2e::Slurp(dir.path() + "/HRBDOOR.DA0");
    EXPECT_EQ(drop.size(), size_t(SessionInfo::kSize));
    EXPECT_NE(drop.find("JOHN DOE"), std::string::npos);
    EXPECT_NE(e2e::Slurp(dir.path() + "/SPEEDGAT.LOG").find(" level=0 length="), std::string::npos);
    EXPECT_NE(e2e::Slurp(dir.path() + "/SPEEDGAT.LOG").find(" logon=fast caller=JOHN DOE\n"),
              std::string::npos);
    // Nothing of the swap is left in the board's directory: only the node's lock and the call
    // log beside the board's files.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"HARBORS.CF0", "HRBDOOR.DA0", "HRBDOOR.LK0",
                                            "SPEEDGAT.LOG", "fast-ran.txt", "fast.bat"}));
}

}  // namespace
