#include "pc/bios_interrupts.h"

namespace pc {

namespace {

constexpr uint8_t kEoi = 0x20;

void MaskLine(Pic8259& chip, int line) {
    chip.Write(1, uint8_t(chip.imr() | (1 << line)));
}

}  // namespace

void InstallBiosInterrupts(Cpu& cpu, Pic8259Pair& pics) {
    for (int irq = 3; irq < 16; ++irq) {
        if (irq == 9) continue;
        uint8_t vector = uint8_t(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
        cpu.SetVector(vector, cpu.AddHandler([&pics, irq](Registers&) {
            MaskLine(irq < 8 ? pics.master() : pics.slave(), irq & 7);
            if (irq >= 8) pics.slave().Write(0, kEoi);
            pics.master().Write(0, kEoi);
        }));
    }
    // IRQ 9: the slave's interrupt ends here and the rest is INT 0Ah's, whose handler ends it
    // on the master, as it did on an XT. A program that took vector 0Ah is reached through
    // the vector table, as the BIOS's INT 0Ah would reach it.
    cpu.SetVector(0x71, cpu.AddHandler([&cpu, &pics](Registers& r) {
        pics.slave().Write(0, kEoi);
        if (const InterruptHandler* h = cpu.HandlerAt(cpu.Vector(0x0A))) (*h)(r);
    }));
    // Nobody took IRQ 2 either. The cascade line itself must stay open, so the line masked is
    // the one the device is really on, the slave's IRQ 9.
    cpu.SetVector(0x0A, cpu.AddHandler([&pics](Registers&) {
        MaskLine(pics.slave(), 1);
        pics.master().Write(0, kEoi);
    }));
}

}  // namespace pc
