#include "door/caller_port.h"

#include "comm/port_ops.h"
#include "door/board_log.h"
#include "door/door.h"
#include "pc/runtime.h"

PortHandle CallerPort;
ModemHandle CallerModem;
UartSnapshot ChildSnapshot;

bool HaveCallerPort() {
    return !LocalMode && CallerPort != nullptr;
}

void CheckCarrier() {
    if (!CarrierChecking || !HaveCallerPort() || PortCarrier(CallerPort)) return;
    const char* text = "No carrier..., Exiting with error level 99.";
    pc::rt::WriteLnOut(text);
    BoardLogUnlessShown(text);
    pc::rt::Halt(99);
}
