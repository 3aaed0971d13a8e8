#include "pc/keyboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/key_input.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "support/test_pc.h"

namespace {

using pc::host::kAltKey;
using pc::host::kCtrlKey;
using pc::host::kShiftKey;
namespace bda = pc::bda;

constexpr int64_t kMs = 1'000'000;

// The sysop's terminal: bytes the test types arrive at the next safe point.
class TerminalDouble final : public pc::host::Console {
  public:
    bool IsHeadless() const override { return true; }
    void Present(const pc::Memory&, const pc::Video&) override {}
    void PresentIfDue(const pc::Memory&, const pc::Video&, int64_t) override {}
    void Shutdown(const pc::Memory&, const pc::Video&) override {}
    size_t TakeInput(uint8_t* buf, size_t size) override {
        size_t n = std::min(size, pending.size());
        pending.copy(reinterpret_cast<char*>(buf), n);
        pending.erase(0, n);
        return n;
    }
    void Bell() override { ++bells; }

    std::string pending;
    int bells = 0;
};

class KeyboardTest : public ::testing::Test {
  protected:
    KeyboardTest() {
        pc::MachineConfig c = testpc::HeadlessConfig();
        clock_ = static_cast<pc::ManualClock*>(c.clock.get());
        auto terminal = std::make_unique<TerminalDouble>();
        terminal_ = terminal.get();
        c.console_impl = std::move(terminal);
        machine_ = std::make_unique<pc::Machine>(std::move(c));
    }

    pc::Registers Int16(uint8_t function, uint16_t cx = 0) {
        pc::Registers r;
        r.set_ah(function);
        r.cx = cx;
        pc::Intr(0x16, r);
        return r;
    }
    // How long until the keyboard needs the machine again without new input, or -1.
    int64_t NsToKeyboardDeadline() {
        int64_t at = keyboard().NextDeadlineNs();
        return at < 0 ? -1 : at - clock_->MonotonicNs();
    }
    uint8_t Flags() { return mem().Bda(bda::kKeyFlags); }
    pc::Memory& mem() { return machine_->mem(); }
    pc::Keyboard& keyboard() { return machine_->keyboard(); }
    void Type(std::string_view bytes) {
        terminal_->pending += bytes;
        machine_->Look();
    }
    // What the door does: head := tail with interrupts disabled.
    void FlushLikeTheDoor() {
        bool was = pc::DisableInterrupts();
        mem().SetBdaWord(bda::kKeyHead, mem().BdaWord(bda::kKeyTail));
        pc::RestoreInterrupts(was);
    }

    testpc::TempDir dir_;
    pc::ManualClock* clock_ = nullptr;
    TerminalDouble* terminal_ = nullptr;
    std::unique_ptr<pc::Machine> machine_;
};

// The terminal's bytes through the ring to INT 16h: the enhanced read (10h) gives the grey
// keys' E0, the standard read (00h) 00; either sets the shift flags to the key's modifiers,
// and function 02h reports them.
TEST_F(KeyboardTest, TerminalKeysThroughInt16) {
    struct Case {
        const char* bytes;
        uint16_t enhanced, standard;
        uint8_t flags;
    };
    const Case cases[] = {
        {"\x1b[A", 0x48E0, 0x4800, 0},
        {"\x1b[1;2A", 0x48E0, 0x4800, kShiftKey},
        {"\x1b[6;2~", 0x51E0, 0x5100, kShiftKey},
        {"\x1b[1;5D", 0x73E0, 0x7300, kCtrlKey},
        {"\x1b[1;6A", 0x8DE0, 0x8D00, kCtrlKey | kShiftKey},
        {"\x1b[1;3B", 0xA000, 0xA000, kAltKey},
        {"\x1bq", 0x1000, 0x1000, kAltKey},
        {"\x1b[Z", 0x0F00, 0x0F00, kShiftKey},
        {"\x1bOP", 0x3B00, 0x3B00, 0},
        {"a", 0x1E61, 0x1E61, 0},
        {"\r", 0x1C0D, 0x1C0D, 0},
        {"\x05", 0x1205, 0x1205, kCtrlKey},
        {"\xce\xb1", 0x00E0, 0x00E0, 0},  // alpha keeps its E0: it has no scan code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        Type(c.bytes);
        Type(c.bytes);
        pc::Registers peek = Int16(0x11);
        EXPECT_FALSE(peek.ZeroFlag());
        EXPECT_EQ(peek.ax, c.enhanced);
        EXPECT_EQ(Int16(0x10).ax, c.enhanced);
        EXPECT_EQ(Flags() & 0x0F, c.flags);
        EXPECT_EQ(Int16(0x01).ax, c.standard);
        EXPECT_EQ(Int16(0x00).ax, c.standard);
        EXPECT_EQ(Int16(0x02).al(), c.flags);
        EXPECT_TRUE(Int16(0x01).ZeroFlag());
    }
}

// From the terminal's bytes to the door's key codes, through the door's own local key read.
TEST_F(KeyboardTest, DoorKeyCodesEndToEnd) {
    struct Case {
        const char* bytes;
        int code;
    };
    const Case cases[] = {
        {"\x1b[A", 200},  {"\x1bOB", 208},   {"\x1b[D", 203},    {"\x1b[C", 205},  {"\x1b[H", 199},
        {"\x1b[4~", 207}, {"\x1b[5~", 201},  {"\x1b[6~", 209},   {"\x1b[2~", 210}, {"\x1b[3~", 211},
        {"\x1bOP", 187},  {"\x1b[[E", 191},  {"\x1b[21~", 196},  {"\x1b[Z", 143},  {"\x1bq", 144},
        {"\x1bt", 148},   {"\x1bs", 159},    {"\x1bg", 162},     {"\x1bH", 163},   {"\x1bj", 164},
        {"\x1bl", 166},   {"\x1bz", 172},    {"\x1b\x63", 174},  {"\r", 13},       {"\x1b", 27},
        {"a", 97},        {"\xc2\xbd", 171}, {"\x1b[1;2A", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        Type(c.bytes);
        clock_->AdvanceNs(pc::host::KeyDecoder::kEscWaitNs);  // a lone ESC's wait
        EXPECT_EQ(ReadLocalKey(), c.code);
    }
}

// The door tests Shift at the moment it handles the key: bit 0 or 1 of 0040:0017.
TEST_F(KeyboardTest, ShiftFlagsFollowTheKeyReadAndKeepTheLocks) {
    mem().SetBda(bda::kKeyFlags, 0x20);  // Num Lock on
    Type(
        "\x1b[1;2A"
        "x"
        "\x1b[1;7B");
    Int16(0x00);
    EXPECT_EQ(Flags(), 0x22);
    Int16(0x00);
    EXPECT_EQ(Flags(), 0x20);
    Int16(0x00);
    EXPECT_EQ(Flags(), 0x20 | kCtrlKey | kAltKey);
    EXPECT_EQ(Int16(0x12).ah(), 0x03);  // left Ctrl, left Alt
    // A key stored by a program carries no modifiers.
    EXPECT_EQ(Int16(0x05, 0x4800).al(), 0);
    Int16(0x00);
    EXPECT_EQ(Flags(), 0x20);
    EXPECT_EQ(Int16(0x12).ah(), 0);
}

TEST_F(KeyboardTest, RingHoldsFifteenKeysAndWraps) {
    EXPECT_EQ(mem().BdaWord(bda::kKeyHead), 0x1E);
    EXPECT_TRUE(Int16(0x01).ZeroFlag());
    uint16_t next = 0x0100;
    uint16_t expect = 0x0100;
    // Rounds of different sizes walk head and tail around the ring many times.
    for (int round = 0; round < 20; ++round) {
        int n = 1 + round * 7 % 15;
        for (int i = 0; i < n; ++i) ASSERT_EQ(Int16(0x05, next++).al(), 0) << round;
        if (n == 15) {
            EXPECT_EQ(Int16(0x05, 0xFFFF).al(), 1);  // full
            EXPECT_EQ(Int16(0x11).ax, expect);
        }
        for (int i = 0; i < n; ++i) {
            uint16_t head = mem().BdaWord(bda::kKeyHead);
            ASSERT_TRUE(head >= 0x1E && head < 0x3E && head % 2 == 0) << head;
            ASSERT_EQ(mem().Word({bda::kSegment, head}), expect);
            ASSERT_EQ(Int16(0x10).ax, expect++);
        }
        EXPECT_TRUE(Int16(0x11).ZeroFlag());
    }
}

// The door reads and writes the ring in memory; nothing may be kept aside. Typed keys wait in
// the keyboard's queue and enter the ring one at a time, at the tail as the program left it.
TEST_F(KeyboardTest, RingIsTheMemory) {
    // A program's own key at the tail, the tail moved on by hand.
    mem().SetWord({bda::kSegment, 0x1E}, 0x2E63);
    mem().SetBdaWord(bda::kKeyTail, 0x20);
    EXPECT_EQ(Int16(0x01).ax, 0x2E63);
    // The door's flush empties the ring, not the queue behind it.
    Type("ab");
    FlushLikeTheDoor();
    EXPECT_EQ(Int16(0x01).ax, 0x1E61);
    EXPECT_EQ(mem().Word({bda::kSegment, 0x20}), 0x1E61);
    EXPECT_EQ(Int16(0x00).ax, 0x1E61);
    EXPECT_EQ(Int16(0x00).ax, 0x3062);
    EXPECT_TRUE(Int16(0x01).ZeroFlag());
    Type("\x1b[1;2A");
    EXPECT_FALSE(Int16(0x11).ZeroFlag());
    EXPECT_EQ(mem().BdaWord(bda::kKeyHead), 0x24);
    EXPECT_EQ(mem().Word({bda::kSegment, 0x24}), 0x48E0);
    EXPECT_EQ(Int16(0x00).ax, 0x4800);
    EXPECT_EQ(Flags(), kShiftKey);
    // A key that a program wrote over a slot does not inherit the modifiers of the old one.
    Type("\x1b[1;5A");
    EXPECT_FALSE(Int16(0x11).ZeroFlag());
    mem().SetWord({bda::kSegment, 0x26}, 0x1E61);
    EXPECT_EQ(Int16(0x00).ax, 0x1E61);
    EXPECT_EQ(Flags(), 0);
}

// Keys arrive at full safe points, never while interrupts are disabled; a burst waits in the
// queue, all of it, and a queue that is full drops the rest with a bell.
TEST_F(KeyboardTest, DeliveryAtSafePointsDropsWhenFull) {
    bool was = pc::DisableInterrupts();
    terminal_->pending = "x";
    pc::Registers r;
    r.set_ah(0x01);
    pc::Intr(0x16, r);
    EXPECT_TRUE(r.ZeroFlag());
    pc::RestoreInterrupts(was);
    machine_->Look();
    EXPECT_EQ(Int16(0x01).ax, 0x2D78);
    Int16(0x00);

    std::string burst;
    for (size_t i = 0; i < pc::Keyboard::kQueueMax + 5; ++i) burst += char('a' + i % 26);
    Type(burst);
    EXPECT_EQ(terminal_->bells, 5);
    std::string got;
    while (!Int16(0x01).ZeroFlag()) got += char(Int16(0x00).al());
    EXPECT_EQ(got, burst.substr(0, pc::Keyboard::kQueueMax));
}

// A read with nothing there gives the time slice away until a key comes: the clock moves
// through the idle calls, never through a spin.
TEST_F(KeyboardTest, ReadBlocksReleasingTheTimeSlice) {
    clock_->SetIdleStepTicks(1);
    uint32_t before = mem().Dword({bda::kSegment, bda::kTickCount});
    terminal_->pending = "\x1b";
    EXPECT_EQ(Int16(0x00).ax, 0x011B);
    uint32_t after = mem().Dword({bda::kSegment, bda::kTickCount});
    EXPECT_GE(after - before, 1u);  // 40 ms: one tick is 55
    EXPECT_LE(after - before, 2u);

    keyboard().Pause(10'000 * kMs);
    keyboard().Press(0x1C0D);
    before = after;
    EXPECT_EQ(Int16(0x10).ax, 0x1C0D);
    after = mem().Dword({bda::kSegment, bda::kTickCount});
    EXPECT_GE(after - before, 182u);  // ten seconds
    EXPECT_LE(after - before, 184u);
}

TEST_F(KeyboardTest, LoneEscWaitsForTheRestOfTheSequence) {
    Type("\x1b");
    clock_->AdvanceNs(30 * kMs);
    machine_->Look();
    EXPECT_TRUE(Int16(0x01).ZeroFlag());
    EXPECT_EQ(NsToKeyboardDeadline(), 10 * kMs);
    Type("[B");
    EXPECT_EQ(Int16(0x00).ax, 0x5000);
    EXPECT_EQ(NsToKeyboardDeadline(), -1);

    // A safe point after the wait with nothing more: Esc, and what follows is typed text.
    Type("\x1b");
    clock_->AdvanceNs(40 * kMs);
    machine_->Look();
    Type("[B");
    EXPECT_EQ(Int16(0x00).ax, 0x011B);
    EXPECT_EQ(Int16(0x00).ax, 0x1A5B);
    EXPECT_EQ(Int16(0x00).ax, 0x3042);

    // The program was busy past the wait (no safe point): the bytes that came meanwhile are
    // still the rest of the burst.
    Type("\x1b");
    clock_->AdvanceNs(500 * kMs);
    Type("[B");
    EXPECT_EQ(Int16(0x00).ax, 0x5000);
}

// The script gives its keys one at a time, so a program that empties the ring after every key
// (as the door does) still gets them all.
TEST_F(KeyboardTest, ScriptedKeysSurviveTheDoorsFlush) {
    keyboard().Type("\x1b[B\x1b[1;2A");
    keyboard().Press(0x2E00, kAltKey);
    keyboard().Type("\r");
    EXPECT_FALSE(keyboard().ScriptDone());
    std::vector<uint16_t> keys;
    std::vector<uint8_t> flags;
    for (int i = 0; i < 4; ++i) {
        keys.push_back(Int16(0x00).ax);
        flags.push_back(Flags());
        FlushLikeTheDoor();
    }
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x5000, 0x4800, 0x2E00, 0x1C0D}));
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, kShiftKey, kAltKey, 0}));
    EXPECT_TRUE(keyboard().ScriptDone());
    EXPECT_TRUE(Int16(0x01).ZeroFlag());
}

TEST_F(KeyboardTest, ScriptPauseCountsFromTheLastKeyTaken) {
    keyboard().Press(0x1E61);
    keyboard().Pause(100 * kMs);
    keyboard().Type("b");
    machine_->Look();
    clock_->AdvanceNs(500 * kMs);  // the key is not taken yet: the pause has not begun
    machine_->Look();
    EXPECT_EQ(Int16(0x00).ax, 0x1E61);
    machine_->Look();
    EXPECT_EQ(NsToKeyboardDeadline(), 100 * kMs);
    clock_->AdvanceNs(99 * kMs);
    machine_->Look();
    EXPECT_TRUE(Int16(0x01).ZeroFlag());
    clock_->AdvanceNs(1 * kMs);
    machine_->Look();
    EXPECT_EQ(Int16(0x01).ax, 0x3062);
    EXPECT_TRUE(keyboard().ScriptDone());
}

// The real terminal: its bytes come through the console's queue; Ctrl-\\ and Ctrl-Z are keys,
// Ctrl-C stays a signal; bytes still in the host when a lone ESC's wait ends are read first.
TEST(KeyboardTerminal, BytesFromATerminalBecomeKeys) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The console draws on the terminal; someone must read it.
    std::thread drain([master] {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
    });
    int slave_probe = dup(slave);
    {
        pc::MachineConfig c = testpc::HeadlessConfig();
        auto* clock = static_cast<pc::ManualClock*>(c.clock.get());
        c.console_impl = pc::host::MakeTtyConsole(slave);
        pc::Machine m(std::move(c));
        termios t{};
        ASSERT_EQ(tcgetattr(slave_probe, &t), 0);
        EXPECT_TRUE(t.c_lflag & ISIG);
        EXPECT_EQ(t.c_cc[VQUIT], _POSIX_VDISABLE);
        EXPECT_EQ(t.c_cc[VSUSP], _POSIX_VDISABLE);

        auto send = [&](std::string_view bytes) {
            ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            pollfd p{slave_probe, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
        };
        auto read_key = [&] {
            pc::Registers r;
            r.set_ah(0x10);
            pc::Intr(0x16, r);
            return r.ax;
        };
        send("\x1c\x1a\x1b[1;2B");
        EXPECT_EQ(read_key(), 0x2B1C);
        EXPECT_EQ(read_key(), 0x2C1A);
        EXPECT_EQ(read_key(), 0x50E0);
        EXPECT_EQ(m.mem().Bda(bda::kKeyFlags), kShiftKey);

        send("\x1b");
        m.ReleaseTimeSlice();
        send("[A");
        clock->AdvanceNs(100 * kMs);
        m.SafePoint();
        EXPECT_EQ(read_key(), 0x48E0);
        m.console().Shutdown(m.mem(), m.video());
    }
    close(slave_probe);  // the last of the terminal's side: the drain reads EIO and ends
    drain.join();
    close(master);
}

}  // namespace
