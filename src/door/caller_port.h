// The caller's port and the modem behind it: open from the door's start in remote mode to its
// exit handler.
#pragma once

#include "comm/port.h"
#include "modem/modem.h"

extern PortHandle CallerPort;
extern ModemHandle CallerModem;
// The snapshot of the UART taken before a child program runs.
extern UartSnapshot ChildSnapshot;

// Remote mode with a port to talk to.
bool HaveCallerPort();
// The carrier test of every output and every wait: with carrier checking on and no carrier,
// the door says so on the local screen and ends with level 99.
void CheckCarrier();
