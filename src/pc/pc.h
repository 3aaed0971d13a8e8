// The PC as a DOS program's own code reaches it: software interrupts and far calls, port
// input and output, the interrupt flag, the memory by far pointers (the BIOS data area, the
// text screen, the program's buffers) and the processor's vector table with the program's
// own handlers in it. The door's code uses these and the services behind the interrupts
// (pc/dos.h, pc/runtime.h, pc/crt.h, ...), never the machine that carries them out.
#pragma once

#include "pc/cpu.h"
#include "pc/machine.h"  // the inline fast paths of the calls below
#include "pc/memory.h"

namespace pc {

// The PC's megabyte, addressed by far pointers.
inline Memory& TheMemory() {
    return M().mem();
}
// The interrupt vectors and the program's handlers, each at a far address of its own.
inline Cpu& TheCpu() {
    return M().cpu();
}

// Also here, from the machine: Intr, CallFar, InByte, OutByte, DisableInterrupts,
// EnableInterrupts, RestoreInterrupts.

}  // namespace pc
