// SPEEDGATE: the logon chooser door.
#include "chooser/chooser.h"
#include "pc/machine.h"
#include "pc/runtime.h"

int main(int argc, char** argv, char** envp) {
    pc::Machine machine(pc::MachineConfig::FromHost(argc, argv, envp));
    return pc::rt::RunProgram(ChooserMain);
}
