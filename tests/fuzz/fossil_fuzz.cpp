// Whatever a program asks of the FOSSIL on INT 14h, with whatever registers, and whatever the
// caller sends, it answers without a crash and stays consistent: the status never shows the
// transmit buffer empty without room in it, a peek shows the byte the next receive takes, the
// information's free counts stay within the sizes, and an unknown function or a port it does
// not serve leaves AX as it was (a block call there answers 0).
//
// The first byte sets the line up; then each step is an operation byte and two operands:
// 0 the caller sends, 1 the caller's modem lines, 2 the caller takes what was sent, 3 a safe
// point, 4 the clock moves, and from 5 on an INT 14h with AH from the operation's value
// (a wait-for-room or wait-for-a-byte only when it would not wait: the line in memory has no
// caller to end it), DX from the first operand and AL, CX from the second.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/fossil.h"
#include "pc/host/console.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

pc::Registers Call(uint8_t ah, uint8_t al, uint16_t dx, uint16_t cx, pc::FarPtr buf) {
    pc::Registers r;
    r.ax = uint16_t(ah << 8 | al);
    r.dx = dx;
    r.cx = cx;
    r.es = buf.seg;
    r.di = buf.off;
    pc::Intr(0x14, r);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    pc::MachineConfig c;
    c.console = "none";
    c.program_path = "/usr/local/bin/speedgate";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    c.fossil = true;
    pc::host::MemoryLineOptions o;
    o.capacity = 8u << (data[0] & 7);
    auto pair = pc::host::MakeMemoryLinePair(std::move(o));
    pc::host::MemoryLinePeer peer = pair.peer;
    c.com_lines[1] = std::move(pair.line);
    pc::Machine m(std::move(c));
    auto& clock = static_cast<pc::ManualClock&>(m.clock());
    pc::FarPtr buf = m.dos().AllocateProgramData(4096);

    static constexpr uint8_t kFunctions[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                             0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x18,
                                             0x19, 0x1A, 0x1B, 0x1C, 0x7E, 0xFF};
    for (size_t i = 1; i + 2 < size; i += 3) {
        uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
        if (op == 0) {
            std::string_view bytes(reinterpret_cast<const char*>(data + i + 1), 2);
            peer.Send(bytes);
        } else if (op == 1) {
            peer.SetInputs({bool(a & 1), bool(a & 2), bool(a & 4), bool(a & 8)});
        } else if (op == 2) {
            peer.Take(a);
        } else if (op == 3) {
            m.Look();
        } else if (op == 4) {
            clock.AdvanceNs(int64_t(a) * 100'000);
        } else {
            uint8_t ah = kFunctions[op % sizeof kFunctions];
            uint16_t dx = a < 200 ? 0 : uint16_t(a - 200);  // mostly COM1, sometimes others
            uint16_t status = Call(0x03, 0, dx, 0, buf).ax;
            bool served = status != 0x0300;
            if (served) Check(!(status & 0x4000) || (status & 0x2000));
            if (ah == 0x01 && served && !(status & 0x2000)) continue;  // would wait for room
            if (ah == 0x02 && served && !(status & 0x0100)) continue;  // would wait for a byte
            if (ah == 0x02 && served) {
                uint16_t peek = Call(0x0C, 0, dx, 0, buf).ax;
                pc::Registers got = Call(0x02, 0, dx, 0, buf);
                Check(peek == got.al());
                continue;
            }
            uint16_t cx = uint16_t(b) * 17;
            pc::Registers r = Call(ah, b, dx, cx, buf);
            bool known = ah <= 0x06 || (ah >= 0x09 && ah <= 0x0C) || ah == 0x0F || ah == 0x18 ||
                         ah == 0x19 || ah == 0x1B;
            bool counts = ah == 0x18 || ah == 0x19 || ah == 0x1B;
            if (!served && ah != 0x04) Check(r.ax == (counts ? 0 : uint16_t(ah << 8 | b)));
            if (served && !known) Check(r.ax == uint16_t(ah << 8 | b));
            if (served && (ah == 0x18 || ah == 0x19)) Check(r.ax <= cx);
            if (served && ah == 0x1B) {
                Check(r.ax == (cx < 19 ? cx : 19));
                if (r.ax == 19) {
                    pc::Memory& mem = m.mem();
                    Check(mem.Word(buf + 10) <= mem.Word(buf + 8));
                    Check(mem.Word(buf + 14) <= mem.Word(buf + 12));
                }
            }
        }
    }
    return 0;
}
