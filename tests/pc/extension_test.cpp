// The PC's own service on INT 2Fh AH=D5h, function by function at the interrupt, as the
// door's code calls it.
#include "pc/extension.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pc/machine.h"
#include "pc/runtime.h"
#include "support/test_pc.h"

namespace {

using namespace pc::extension;

constexpr uint16_t kAnswerAt = 256;

class ExtensionTest : public ::testing::Test {
  protected:
    void Boot(pc::MachineConfig c) {
        machine_ = std::make_unique<pc::Machine>(std::move(c));
        area_ = pc::rt::ProgramData(kAnswerAt + 1024);
    }
    // The function with a name at DS:DX and room for an answer at ES:DI, CX; the carry set
    // before, as a caller that must see it cleared sets it.
    pc::Registers Call(uint8_t function, const std::string& name = "", uint16_t room = 1024) {
        pc::Memory& mem = machine_->mem();
        mem.WriteAsciiz(area_, name);
        mem.WriteAsciiz(area_ + kAnswerAt, "untouched");
        pc::Registers r;
        r.set_ah(kService);
        r.set_al(function);
        r.ds = area_.seg;
        r.dx = area_.off;
        r.es = area_.seg;
        r.di = uint16_t(area_.off + kAnswerAt);
        r.cx = room;
        r.SetCarry(true);
        pc::Intr(0x2F, r);
        return r;
    }
    std::string Answer() { return machine_->mem().ReadAsciiz(area_ + kAnswerAt, 1024); }

    testpc::TempDir dir_;
    std::unique_ptr<pc::Machine> machine_;
    pc::FarPtr area_{};
};

TEST_F(ExtensionTest, AnswersWhatItKnowsAndLeavesTheRest) {
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.host_options["drop"] = "/srv/bbs/door32.sys";
    c.drives['C'] = "/";
    Boot(std::move(c));
    struct {
        const char* what;
        uint8_t function;
        std::string name;
        uint16_t room;
        uint8_t al;
        bool carry;
        std::string answer;
    } cases[] = {
        {"query", kQuery, "", 1024, kPresent, true, "untouched"},
        {"unknown function", 0x7F, "", 1024, 0x7F, true, "untouched"},
        {"host option", kHostOption, "drop", 1024, kPresent, false, "/srv/bbs/door32.sys"},
        {"host option not given", kHostOption, "drop-format", 1024, kPresent, true, "untouched"},
        {"host option too long for the room", kHostOption, "drop", 19, kPresent, true, "untouched"},
        {"host option in just the room", kHostOption, "drop", 20, kPresent, false,
         "/srv/bbs/door32.sys"},
        {"host path", kHostPath, "C:\\TMP\\X.DAT", 1024, kPresent, false, "/tmp/X.DAT"},
        {"host path of a drive with none", kHostPath, "Q:\\X.DAT", 1024, kPresent, true,
         "untouched"},
        {"output logged, headless", kOutputLogged, "", 1024, 1, true, "untouched"},
    };
    for (const auto& k : cases) {
        pc::Registers r = Call(k.function, k.name, k.room);
        EXPECT_EQ(r.al(), k.al) << k.what;
        EXPECT_EQ(r.Carry(), k.carry) << k.what;
        EXPECT_EQ(Answer(), k.answer) << k.what;
        if (!k.carry) {
            EXPECT_EQ(r.cx, k.answer.size()) << k.what;
        }
    }
}

// A board's descriptor goes to a port unless the host's wiring names the port (as it does once
// the descriptor is wired: a child is told of it); every refusal says why.
TEST_F(ExtensionTest, WiresABoardsDescriptorToAPort) {
    int sv[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.com[1] = "fd:" + std::to_string(other[0]);
    Boot(std::move(c));
    auto wire = [&](uint8_t function, int com, uint32_t fd) {
        pc::Registers r;
        r.set_ah(kService);
        r.set_al(function);
        r.dx = uint16_t(com - 1);
        r.bx = uint16_t(fd);
        r.si = uint16_t(fd >> 16);
        r.es = area_.seg;
        r.di = uint16_t(area_.off + kAnswerAt);
        r.cx = 1024;
        machine_->mem().WriteAsciiz(area_ + kAnswerAt, "");
        pc::Intr(0x2F, r);
        return r;
    };
    struct {
        const char* what;
        uint8_t function;
        int com;
        uint32_t fd;
        uint8_t al;
        bool carry;
        std::string why;
    } cases[] = {
        {"the host's wiring names COM1", kWireSocket, 1, uint32_t(sv[0]), 1, false, ""},
        {"not open", kWireSocket, 2, 9999, kPresent, true, "descriptor 9999 is not open"},
        {"past a word", kWireSocket, 2, 65536 + uint32_t(sv[0]), kPresent, true,
         "descriptor " + std::to_string(65536 + sv[0]) + " is not open"},
        {"a socket as a serial device", kWireSerial, 2, uint32_t(sv[0]), kPresent, true,
         "descriptor " + std::to_string(sv[0]) + " is not a terminal device"},
        {"the socket", kWireSocket, 2, uint32_t(sv[0]), 0, false, ""},
        {"again: the wiring names it now", kWireSocket, 2, uint32_t(sv[0]), 1, false, ""},
    };
    for (const auto& k : cases) {
        pc::Registers r = wire(k.function, k.com, k.fd);
        EXPECT_EQ(r.al(), k.al) << k.what;
        EXPECT_EQ(r.Carry(), k.carry) << k.what;
        EXPECT_EQ(Answer(), k.why) << k.what;
    }
    EXPECT_NE(machine_->uart(2), nullptr);
    // The UART answers at COM2's address, and the line is the socket's.
    pc::OutByte(0x2F8, 'k');
    machine_->DrainLines();
    char got = 0;
    EXPECT_EQ(read(sv[1], &got, 1), 1);
    EXPECT_EQ(got, 'k');
    machine_.reset();
    for (int fd : {sv[0], sv[1], other[0], other[1]}) close(fd);
}

// A signal that ends the program waits while it is held (the program has written itself out
// for a child), and ends it at the first safe point after the last release.
TEST_F(ExtensionTest, HoldsAnEndingSignalUntilTheLastRelease) {
    Boot(testpc::HeadlessConfig());
    EXPECT_EQ(Call(kHoldEnding).al(), kPresent);
    EXPECT_EQ(Call(kHoldEnding).al(), kPresent);
    pc::host::NoteSignal(SIGTERM);
    EXPECT_EQ(testpc::HaltCode([&] { Call(kQuery); }), -1);
    EXPECT_EQ(testpc::HaltCode([&] { Call(kReleaseEnding); }), -1);
    EXPECT_EQ(testpc::HaltCode([&] { Call(kQuery); }), -1);
    EXPECT_EQ(testpc::HaltCode([&] { Call(kReleaseEnding); }), -1);
    EXPECT_EQ(testpc::HaltCode([&] { Call(kQuery); }), 128 + SIGTERM);
    pc::host::g_ending_signal = 0;
}

}  // namespace
