// The program's start from the host and its data segment.
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/runtime.h"

namespace pc::rt {

int RunOnHost(int argc, char** argv, char** envp,
              std::initializer_list<std::string_view> host_options, void (*main_routine)()) {
    Machine machine(MachineConfig::FromHost(argc, argv, envp, host_options));
    return RunProgram(main_routine);
}

FarPtr ProgramData(uint16_t size) {
    return M().dos().AllocateProgramData(size);
}

}  // namespace pc::rt
