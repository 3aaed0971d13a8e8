// A door started on a fresh headless PC, with a sample board in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "door/drop_file.h"
#include "door/records.h"
#include "door/units.h"
#include "support/fault_files.h"
#include "support/test_pc.h"

namespace testpc {

inline void WriteFile(const std::string& path, const void* data, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(n));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The drop file and the configuration of a node, as the board leaves them in its directory.
inline void WriteBoardFiles(const std::string& dir, const SessionInfo& s, const BoardConfig& c,
                            int node = 0) {
    WriteFile(dir + "/HRBDOOR.DA" + std::to_string(node), s.bytes().data(), s.bytes().size());
    WriteFile(dir + "/HARBORS.CF" + std::to_string(node), c.bytes().data(), c.bytes().size());
}

// A drop file a board would write for a local caller with ANSI.
inline SessionInfo SampleSession() {
    SessionInfo s;
    s.SetUserName("JOHN DOE");
    s.SetLocation("Springfield");
    s.SetSecurityLevel(20);
    s.SetPageLength(24);
    s.SetTimeLeft(45);
    s.SetComPort(1);
    s.SetAnsiFlag(true);
    s.SetLocalFlag(true);
    return s;
}

inline BoardConfig SampleConfig() {
    BoardConfig c;
    c.SetBoardName("Test Board");
    c.SetSysopName("The Sysop");
    return c;
}

class DoorFixture : public ::testing::Test {
  protected:
    // Starts a PC with these parameters and environment (HARBORNET, ...), then the units.
    void Boot(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
        machine_.reset();
        pc::MachineConfig c = HeadlessConfig();
        c.args = std::move(args);
        c.environment = std::move(env);
        c.files_impl = std::move(next_files_);
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
    }
    void WriteBoard(const SessionInfo& s, const BoardConfig& c, int node = 0) {
        WriteBoardFiles(dir_.path(), s, c, node);
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    // The next Boot's PC reaches its files through a test host, whose faults the test plans.
    FaultFiles& FaultHost() {
        auto files = std::make_unique<FaultFiles>();
        FaultFiles& faulty = *files;
        next_files_ = std::move(files);
        return faulty;
    }

    TempDir dir_;
    std::unique_ptr<pc::Machine> machine_;
    std::unique_ptr<pc::host::Files> next_files_;
};

}  // namespace testpc
