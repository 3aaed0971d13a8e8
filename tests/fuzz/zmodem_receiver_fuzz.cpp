// What a receiver may send, fed to the sender at every point of a session: the header
// reader and the states must never crash, never leave an in-progress code behind, and end
// within their time-outs. The first byte picks the receiver's options and how the bytes are
// cut into arrivals.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "comm/port_ops.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"
#include "transfer/zmodem.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Rig {
    std::unique_ptr<pc::Machine> machine;
    std::unique_ptr<pc::host::MemoryLinePeer> peer;
    PortHandle port = nullptr;
    Rig() {
        FILE* f = std::fopen("/tmp/speedgate-fuzz-send.bin", "wb");
        for (int i = 0; i < 5000; ++i) std::fputc(i * 13, f);
        std::fclose(f);
        pc::MachineConfig c;
        c.console = "none";
        c.program_path = "/usr/local/bin/speedgate";
        c.console_impl = pc::host::MakeHeadlessConsole();
        auto clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
        clock->SetIdleStepTicks(1);
        c.clock = std::move(clock);
        pc::host::MemoryLineOptions o;
        o.capacity = 1 << 16;
        o.paced = false;
        auto pair = pc::host::MakeMemoryLinePair(o);
        peer = std::make_unique<pc::host::MemoryLinePeer>(pair.peer);
        c.com_lines[1] = std::move(pair.line);
        machine = std::make_unique<pc::Machine>(std::move(c));
        StartUnits();
        PortOpen(port, 0, 8192, 8192);
        PortSetDTR(port, true);
        PortSetRTS(port, true);
        peer->SetCarrier(true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size == 0) return 0;
    uint8_t mode = data[0];
    size_t chunk = 1 + (mode & 15);
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, rig.port, 0);
    Check(z != nullptr);
    SetFileMask(AsProtocol(z), (mode & 0x80) ? "/tmp/speedgate-fuzz-send.bin" : "/tmp/*.none");
    // Short time-outs: the same states and retries in fewer steps.
    (*AsProtocol(z))->handshakeTimeout = 18;
    (*AsProtocol(z))->dataTimeout = 18;
    z->finishTimeout = 18;
    PortFlushIn(rig.port);
    // A receiver's ZRINIT (CRC-32) first, so that the inputs reach the later states too.
    if (mode & 0x40)
        rig.peer->Send(
            "**\x18"
            "B0100000023be50\r\x8a\x11");
    PortFlushOut(rig.port);
    ZmodemPrepare(z);
    z->state = SenderState::StartSession;
    size_t at = 1;
    // Every time-out of a session passes within this many steps of the manual clock.
    for (int step = 0; step < 400000; ++step) {
        if (at < size && (step % 3) == 0) {
            size_t n = std::min(chunk, size - at);
            rig.peer->Send(std::string_view(reinterpret_cast<const char*>(data + at), n));
            at += n;
        }
        rig.peer->Take();
        uint8_t r = ZmodemStep(z);
        Check(PortStatus != 9937 && PortStatus != 9938);
        Check(uint8_t(z->state) <= uint8_t(SenderState::Finished));
        if (r == 2) break;
        if (r == 1) GiveTimeSlice();
    }
    Check(z->state == SenderState::Finished);
    Check(!(*AsProtocol(z))->fileOpen);
    ZmodemDestroy(z);
    return 0;
}
