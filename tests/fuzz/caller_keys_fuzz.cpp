// Whatever a caller sends: bytes through the UART model, the UART driver's interrupt handler
// and rings, and the door's key input. Nothing may crash, hang or misbehave; the door either
// answers keys or ends the call the way it ends calls (a halt).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "comm/port_ops.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/units.h"
#include "io/key_input.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"
#include "pc/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Room enough that the door's own warnings never fill the line toward the caller.
    pc::host::MemoryLineOptions options;
    options.capacity = 1 << 20;
    auto pair = pc::host::MakeMemoryLinePair(options);
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    auto clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
    clock->SetIdleStepTicks(18);  // about a second each time the door idles
    c.clock = std::move(clock);
    c.uart_type = pc::UartType(data[0] & 3);
    c.com_lines[1] = std::move(pair.line);
    pc::Machine machine(std::move(c));
    try {
        StartUnits();
        StartTime = ReadClock();
        MinuteAllowance = 60;
        LocalMode = false;
        CarrierChecking = true;
        PortOpen(CallerPort, 0, uint16_t(10 + (data[0] >> 2) * 4), 100);
        if (PortStatus != 0) return 0;
        if (data[0] & 0x80) PortHardwareFlowOn(CallerPort, 10 + data[0] / 4, 10, 10);
        std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
        size_t at = 0;
        for (int round = 0; round < 64 && at <= input.size(); ++round) {
            at += pair.peer.Send(input.substr(at, 1 + (round % 7)));
            for (int k = 0; k < 8 && KeyWaiting(); ++k) GetKey();
            pair.peer.Take();
            if (input.size() > 3 && round == 40 && (data[1] & 1)) pair.peer.SetCarrier(false);
        }
    } catch (const pc::ProgramEnd&) {
        // The call ended (no carrier, the time or the patience ran out): a normal way out.
    }
    // The end of the program: the exit chain closes whatever port is still open.
    pc::rt::RunExitChain();
    return 0;
}
