// Whatever a program writes to and reads from a UART and its PICs, and whatever the caller
// sends, the models stay consistent: the unused register bits read 0, TEMT never shows
// without THRE, and a driver's interrupt handler always finds its way out of the IIR loop
// (each read of the data register is followed by the next character the line holds, so a
// handler takes all the caller has sent before it leaves, and no more).
//
// The first byte picks the UART type; then each step is an operation byte and its operand:
// 0-7 write register n, 8-15 read register n-8, 16 the caller sends a byte, 17 the caller's
// modem lines, 18 the clock moves, 19 a safe point, 20 a byte with receive errors, 21 the
// caller takes what was sent, 22 a write to the master PIC's command port, 23 to its mask.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/host/memory_line.h"
#include "pc/io_bus.h"
#include "pc/machine.h"

namespace {

constexpr uint16_t kBase = 0x3F8;

// The most turns of the handler's loop: a few for each source, and two for each character the
// caller sent (its line status, then the character).
int g_most_turns = 0;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Isr() {
    // With the divisor latch selected, data and IER are not there: a careful handler steps
    // out of it first.
    uint8_t lcr = pc::InByte(kBase + 3);
    pc::OutByte(kBase + 3, uint8_t(lcr & 0x7F));
    for (int i = 0;; ++i) {
        Check(i < g_most_turns);
        uint8_t iir = pc::InByte(kBase + 2);
        Check((iir & 0x30) == 0);
        if (iir & 0x01) break;
        switch (iir & 0x0E) {
            case 0x06:
                pc::InByte(kBase + 5);
                break;
            case 0x04:
            case 0x0C:
                pc::InByte(kBase);
                break;
            case 0x02:
                break;
            case 0x00:
                pc::InByte(kBase + 6);
                break;
            default:
                Check(false);
        }
    }
    pc::OutByte(kBase + 3, lcr);
    pc::OutByte(0x20, 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    g_most_turns = 64 + 2 * int(size);
    static constexpr pc::UartType kTypes[4] = {pc::UartType::k8250, pc::UartType::k16450,
                                               pc::UartType::k16550, pc::UartType::k16550A};
    pc::MachineConfig c;
    c.console = "none";
    c.program_path = "/usr/local/bin/speedgate";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    c.uart_type = kTypes[data[0] & 3];
    pc::host::MemoryLineOptions o;
    o.capacity = 8u << ((data[0] >> 2) & 7);
    o.clock = [] { return pc::M().NowNs(); };
    if (data[0] & 0x20) o.latency_ns = 1'000'000;
    if (data[0] & 0x40) o.noise_rate = 0.01;
    auto pair = pc::host::MakeMemoryLinePair(std::move(o));
    pc::host::MemoryLinePeer peer = pair.peer;
    c.com_lines[1] = std::move(pair.line);
    pc::Machine m(std::move(c));
    auto& clock = static_cast<pc::ManualClock&>(m.clock());
    m.cpu().SetVector(0x0C, m.cpu().AddHandler([](pc::Registers&) { Isr(); }));
    pc::OutByte(0x21, 0xA8);

    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t op = data[i] % 24, v = data[i + 1];
        if (op < 8) {
            pc::OutByte(uint16_t(kBase + op), v);
        } else if (op < 16) {
            uint16_t reg = uint16_t(op - 8);
            uint8_t lcr = m.io().In(kBase + 3);
            uint8_t r = pc::InByte(uint16_t(kBase + reg));
            if (reg == 1 && !(lcr & 0x80)) Check((r & 0xF0) == 0);
            if (reg == 2) Check((r & 0x30) == 0);
            if (reg == 4) Check((r & 0xE0) == 0);
            if (reg == 5) Check(!(r & 0x40) || (r & 0x20));
        } else if (op == 16) {
            char b = char(v);
            peer.Send(std::string_view(&b, 1));
        } else if (op == 17) {
            peer.SetInputs({bool(v & 1), bool(v & 2), bool(v & 4), bool(v & 8)});
        } else if (op == 18) {
            clock.AdvanceNs(int64_t(v) * 100'000);
        } else if (op == 19) {
            m.SafePoint();
        } else if (op == 20) {
            peer.SendWithErrors(v, uint8_t(v & 0x1C));
        } else if (op == 21) {
            peer.Take(v);
        } else if (op == 22) {
            pc::OutByte(0x20, uint8_t(v & ~0x10));  // no new initialisation: the vectors stay
        } else {
            pc::OutByte(0x21, v);
        }
    }
    return 0;
}
