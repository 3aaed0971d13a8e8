// SPEEDGATE: the logon chooser door.
#include "chooser/chooser.h"
#include "pc/runtime.h"

int main(int argc, char** argv, char** envp) {
    // Another board's drop file: --drop PATH, --drop-format=door32|doorsys|dorinfo.
    return pc::rt::RunOnHost(argc, argv, envp, {"drop", "drop-format"}, ChooserMain);
}
