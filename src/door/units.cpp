#include "door/units.h"

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/port_ops.h"
#include "comm/timer.h"
#include "comm/uart_driver.h"
#include "comm/utility.h"
#include "console/ansi_emulator.h"
#include "console/status_bar.h"
#include "door/board_log.h"
#include "door/call_log.h"
#include "door/command_line.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/foreign_drop.h"
#include "door/node_lock.h"
#include "io/key_input.h"
#include "io/output.h"
#include "launch/environment.h"
#include "transfer/send_file.h"
#include "transfer/transfer.h"

// The runtime's own units (the system unit and the screen and keyboard unit) have started
// with the machine. Then, in order: the board log, the utility unit, the port registry, the serial
// drivers, the timer unit, the port operations and the transfer framework (as they join the kit),
// the launcher, the local screen support and the door kit core. Every unit's start also sets its
// variables to their initial values, as the program's zero-filled data would hold them.
void StartUnits() {
    BoardLogInit();
    UtilityInit();
    PortLayerInit();
    FossilDriverInit();
    UartDriverInit();
    TimerInit();
    PortOperationsInit();
    TransferInit();
    EnvironmentInit();
    AnsiEmulatorInit();
    StatusBarInit();
    OutputInit();
    KeyInputInit();
    CommandLineInit();
    DropFileInit();
    ForeignDropInit();
    NodeLockInit();
    CallLogInit();
    DoorCoreInit();
    SendFileInit();
}
