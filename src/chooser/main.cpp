// SPEEDGATE: the logon chooser door.
#include "chooser/chooser.h"
#include "pc/machine.h"
#include "pc/runtime.h"

int main(int argc, char** argv, char** envp) {
    // Another board's drop file: --drop PATH, --drop-format=door32|doorsys|dorinfo.
    pc::Machine machine(pc::MachineConfig::FromHost(argc, argv, envp, {"drop", "drop-format"}));
    return pc::rt::RunProgram(ChooserMain);
}
