// The launcher on the PC's own services: children are host processes run through EXEC and the
// bundled interpreter, and the door swaps to the PC's EMS and XMS managers or to a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "door/door.h"
#include "door/units.h"
#include "launch/environment.h"
#include "launch/launcher.h"
#include "launch/pc_doubles.h"
#include "pc/dos.h"
#include "support/door_fixture.h"

namespace {

namespace fs = std::filesystem;
using launchtest::ArenaImage;

struct Method {
    const char* name;
    uint32_t ems_kb, xms_kb;
    bool file;
};

void PrintTo(const Method& m, std::ostream* os) {
    *os << m.name;
}

class SwapPcFixture : public ::testing::Test {
  protected:
    explicit SwapPcFixture(Method method) : method_(method) {}

    void Boot(const std::string& tmp = "") {
        pc::MachineConfig c = testpc::HeadlessConfig();
        // Next to the bundled interpreter, which the PC then names in COMSPEC.
        c.program_path = (fs::path(COMMAND_COM_BIN).parent_path() / "speedgate").string();
        c.environment = {"PATH=/usr/bin:/bin", "TMP=" + (tmp.empty() ? dir_.path() : tmp)};
        c.ems_kb = method_.ems_kb;
        c.xms_kb = method_.xms_kb;
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
    }
    void Script(const std::string& name, const std::string& body) {
        std::string p = dir_.path() + "/" + name;
        testpc::WriteFile(p, body.data(), body.size());
        chmod(p.c_str(), 0755);
    }
    // EMS pages and XMS kilobytes not allocated.
    std::pair<uint16_t, uint16_t> FreeMemory() {
        uint16_t pages = 0, kb = 0;
        if (method_.ems_kb) {
            pc::Registers r;
            r.ax = 0x4200;
            pc::Intr(0x67, r);
            pages = r.bx;
        }
        if (method_.xms_kb) {
            pc::Registers r;
            r.ax = 0x4310;
            pc::Intr(0x2F, r);
            pc::Registers q;
            q.set_ah(0x08);
            pc::CallFar({r.es, r.bx}, q);
            kb = q.dx;
        }
        return {pages, kb};
    }

    Method method_;
    testpc::TempDir dir_;
    std::unique_ptr<pc::Machine> machine_;
};

// Each swap method in turn.
class SwapPcTest : public SwapPcFixture, public ::testing::WithParamInterface<Method> {
  protected:
    SwapPcTest() : SwapPcFixture(GetParam()) {}
};

// What only a swap file has.
class SwapFilePcTest : public SwapPcFixture {
  protected:
    SwapFilePcTest() : SwapPcFixture({"File", 0, 0, true}) {}
};

TEST_P(SwapPcTest, BatchFileRunsAndTheDoorComesBackWhole) {
    // The child lists its directory while it runs: the swap file is there only for a file.
    Script("fast.bat", "for f in *; do echo \"$f\"; done > during.txt\nexit 3\n");
    Boot();
    std::vector<uint8_t> before = ArenaImage();
    auto memory = FreeMemory();
    EXPECT_EQ(RunChild("fast.bat"), 3);
    EXPECT_TRUE(ArenaImage() == before);
    EXPECT_EQ(FreeMemory(), memory);
    std::string during = testpc::ReadFile(dir_.path() + "/during.txt");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u);  // fast.bat and during.txt: no swap file left
    size_t lines = std::count(during.begin(), during.end(), '\n');
    EXPECT_EQ(lines, method_.file ? 3u : 2u) << during;
}

TEST_P(SwapPcTest, ExitCodesAndSignals) {
    Script("CHILD.COM", "#!/bin/sh\nexit 3\n");
    Script("KILLED.COM", "#!/bin/sh\nkill -TERM $$\n");
    Boot();
    std::vector<uint8_t> before = ArenaImage();
    EXPECT_EQ(SwapExec("CHILD", "", 519, 0xFFFF, true), 3);
    // How it ended in the high byte: ended by a signal, with the signal's number.
    EXPECT_EQ(SwapExec("KILLED", "", 519, 0xFFFF, true),
              int16_t(pc::childend::kSignal << 8 | SIGTERM));
    EXPECT_TRUE(ArenaImage() == before);
}

TEST_P(SwapPcTest, RedirectionReachesTheHostChild) {
    Script("ECHO.COM", "#!/bin/sh\nread line\necho \"got $line $1\"\n");
    testpc::WriteFile(dir_.path() + "/in.txt", "hello\n", 6);
    testpc::WriteFile(dir_.path() + "/out.txt", "old\n", 4);
    Boot();
    EXPECT_EQ(SwapExec("ECHO", "x <in.txt >>out.txt", 519, 0xFFFF, true), 0);
    EXPECT_EQ(testpc::ReadFile(dir_.path() + "/out.txt"), "old\ngot hello x\n");
    // A redirection without a file runs nothing.
    EXPECT_EQ(SwapExec("ECHO", "x >", 519, 0xFFFF, true), swapresult::kRedirection);
    EXPECT_EQ(testpc::ReadFile(dir_.path() + "/out.txt"), "old\ngot hello x\n");
}

TEST_P(SwapPcTest, TheChildGetsTheDoorsEnvironmentCopy) {
    Script("ENV.COM", "#!/bin/sh\nenv > env.txt\n");
    Boot();
    EnvSet("PROMPT=$p$g");
    EnvSet("TMP=");
    std::vector<uint8_t> before = ArenaImage();
    EXPECT_EQ(SwapExec("ENV", "", 519, 0xFFFF, true), 0);
    std::string env = testpc::ReadFile(dir_.path() + "/env.txt");
    EXPECT_NE(env.find("PROMPT=$p$g\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TMP="), std::string::npos) << env;
    EXPECT_TRUE(ArenaImage() == before);
}

// A TMP where no swap file can be made (here a directory of the kernel's that looks writable
// but takes no files, as a full disk takes none): the next directory is used, and the child
// runs.
TEST_F(SwapFilePcTest, ASwapDirectoryThatTakesNoFileIsPassedOver) {
    if (access("/sys/kernel", F_OK) != 0) GTEST_SKIP() << "no /sys/kernel here";
    Script("CHILD.COM", "#!/bin/sh\nexit 5\n");
    Boot("/sys/kernel");
    EXPECT_EQ(SwapExec("CHILD", "", 519, 0xFFFF, true), 5);
    size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++names;
    EXPECT_EQ(names, 1u);  // CHILD.COM: the swap file made in the current directory is gone
}

// Whether the swap file is pre-allocated is asked of its handle (IOCTL 0Ah), as the flag
// 0x0200 says, not of the drive its name starts with.
TEST_F(SwapFilePcTest, TheSwapFilesHandleIsAskedWhetherItIsRemote) {
    Script("CHILD.COM", "#!/bin/sh\nexit 0\n");
    Boot();
    static std::vector<pc::Registers> ioctls;
    ioctls.clear();
    pc::Cpu& cpu = pc::M().cpu();
    static pc::FarPtr dos;
    dos = cpu.Vector(0x21);
    cpu.SetVector(0x21, cpu.AddHandler([](pc::Registers& r) {
        if (r.ah() == 0x44) ioctls.push_back(r);
        (*pc::M().cpu().HandlerAt(dos))(r);
    }));
    EXPECT_EQ(SwapExec("CHILD", "", 519, 0xFFFF, true), 0);
    bool asked_handle = false;
    for (const pc::Registers& r : ioctls) {
        EXPECT_NE(r.ax, 0x4409);
        if (r.ax == 0x440A && r.bx > 4) asked_handle = true;
    }
    EXPECT_TRUE(asked_handle);
}

INSTANTIATE_TEST_SUITE_P(Methods, SwapPcTest,
                         ::testing::Values(Method{"Ems", 4096, 4096, false},
                                           Method{"Xms", 0, 4096, false},
                                           Method{"File", 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
