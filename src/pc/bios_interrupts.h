// The BIOS's handlers for the hardware interrupts that no program has taken.
#pragma once

#include "pc/cpu.h"
#include "pc/pic8259.h"

namespace pc {

// Points the vectors of IRQ 2 to 15 at the BIOS's handlers; IRQ 0 and 1 have none, since the
// tick count and the keys arrive at the safe points. As on an AT, an IRQ nobody took masks
// its line and ends the interrupt, so that a stray one cannot hold back the others; IRQ 9,
// where the bus's IRQ 2 pin arrives, is passed on to vector 0Ah, where a program for a
// device on IRQ 2 hooks it.
void InstallBiosInterrupts(Cpu& cpu, Pic8259Pair& pics);

}  // namespace pc
