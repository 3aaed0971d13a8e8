/*
 * Holds the caller's handles and ends the door once a checked carrier drops.
 */
#include "door/caller_port.h"

#include "comm/port_ops.h"
#include "door/door.h"
#include "pc/runtime.h"

PortHandle CallerPort;
ModemHandle CallerModem;
UartSnapshot ChildSnapshot;

bool HaveCallerPort() {
    return !LocalMode && CallerPort != nullptr;
}

void CheckCarrier() {
    // The port test comes first, so PortCarrier is not asked about a null handle.
    if (!CarrierChecking || !HaveCallerPort() || PortCarrier(CallerPort)) return;
    pc::rt::WriteLnOut("No carrier..., Exiting with error level 99.");
    pc::rt::Halt(99);
}
