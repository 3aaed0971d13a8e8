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
#include <vector>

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

// Where a Linux board puts things: the door installed in a deep directory or one with a
// blank, the node's directory deep below the board's, the board's directory itself too long
// for DOS's 79-character names, an environment larger than DOS's 32 KB. The chosen batch
// file runs in every one, through the bundled interpreter beside the door.
TEST(LaunchE2e, TheBatchFileRunsWhereverTheHostPutsThings) {
    namespace fs = std::filesystem;
    const std::string deep = std::string(40, 'd') + "/" + std::string(50, 'e');
    const std::string long_board = std::string(45, 'b') + "/" + std::string(30, 'c');
    const struct {
        const char* what;
        std::string install, node, board;  // below the test's directory
        bool big_environment;
    } cases[] = {
        {"door in a directory with a blank", "my door", "node", "node", false},
        {"door in a 99-character directory", deep, "node", "node", false},
        {"node directory 80 characters deep, board files there", "door", long_board, long_board,
         false},
        {"node directory deep, board files elsewhere", "door", long_board, "board", false},
        {"an environment of 40 KB in small variables", "door", "node", "node", true},
    };
    for (const auto& c : cases) {
        testpc::TempDir dir;
        const std::string install = dir.path() + "/" + c.install;
        const std::string node = dir.path() + "/" + c.node;
        const std::string board = dir.path() + "/" + c.board;
        for (const std::string& d : {install, node, board}) fs::create_directories(d);
        fs::copy_file(SPEEDGATE_BIN, install + "/speedgate");
        fs::copy_file(COMMAND_COM_BIN, install + "/command.com");
        testpc::WriteBoardFiles(board, testpc::SampleSession(), testpc::SampleConfig());
        const std::string batch = "echo ran > \"" + node + "/fast-ran.txt\"\n";
        testpc::WriteFile(node + "/fast.bat", batch.data(), batch.size());

        int master = -1;
        winsize ws{30, 100, 0, 0};
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            if (chdir(node.c_str()) != 0) _exit(127);
            std::string harbornet = "HARBORNET=" + board;
            std::vector<std::string> env = {"PATH=/usr/bin:/bin", harbornet, "TERM=xterm"};
            // Small variables, so that what is left of DOS's 32 KB is too small for COMSPEC.
            for (int i = 0; c.big_environment && i < 2000; ++i)
                env.push_back("V" + std::to_string(10000 + i) + "=" + std::string(14, 'x'));
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string bin = install + "/speedgate";
            char* argv[] = {bin.data(), nullptr};
            execve(bin.c_str(), argv, envp.data());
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
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
        EXPECT_EQ(e2e::Slurp(node + "/fast-ran.txt"), "ran\n") << c.what;
        std::string drop = e2e::Slurp(board + "/HRBDOOR.DA0");
        EXPECT_NE(drop.find("JOHN DOE"), std::string::npos) << c.what;
    }
}

}  // namespace
