// A fresh PC for unit tests: headless console, manual clock, no host signals, the test's own
// temporary directory as the current directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pc/clock.h"
#include "pc/crt.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "pc/runtime.h"
#include "pc/video.h"

namespace testpc {

inline pc::MachineConfig HeadlessConfig() {
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    c.program_path = "/usr/local/bin/speedgate";
    return c;
}

// A scratch directory that becomes the current directory for the test's life.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/speedgate-test-XXXXXX";
        path_ = mkdtemp(tmpl);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::filesystem::path old_;
};

// Row r (1-based) of the local screen as UTF-8, trailing blanks removed.
inline std::string Row(int r) {
    pc::Machine& m = pc::M();
    std::string s;
    for (int c = 0; c < m.video().Columns(); ++c)
        s += pc::host::Cp437ToUtf8(m.mem().Byte(m.video().Cell(c, r - 1)));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

inline uint8_t AttrAt(int col, int row) {  // 1-based
    pc::Machine& m = pc::M();
    return m.mem().Byte(m.video().Cell(col - 1, row - 1) + 1);
}

inline uint8_t CharAt(int col, int row) {
    pc::Machine& m = pc::M();
    return m.mem().Byte(m.video().Cell(col - 1, row - 1));
}

// Runs code that is expected to end the program; returns the code of the halt.
template <typename F>
int HaltCode(F&& f) {
    try {
        f();
    } catch (const pc::ProgramEnd& e) {
        return e.code;
    }
    return -1;
}

}  // namespace testpc
