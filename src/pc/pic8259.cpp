#include "pc/pic8259.h"

#include <bit>

namespace pc {

int Pic8259::Priority(uint8_t bits) const {
    // The lines counted from the one with the highest priority: the first set bit of the
    // rotated byte (8 when there is none).
    return std::countr_zero(std::rotr(bits, priority_add_));
}

int Pic8259::PendingLine() const {
    uint8_t requests = uint8_t(irr_ & ~imr_);
    int p = Priority(requests);
    if (p == 8) return -1;
    int line = (p + priority_add_) & 7;
    int serving = Priority(isr_);
    if (p < serving) return line;
    // In special fully nested mode the master lets its cascade line through while that line
    // is the highest in service, so that a higher-priority request of the slave interrupts a
    // slave handler (the slave itself holds back its own lower ones). Lines of lower priority
    // than the cascade stay held back by it.
    if (special_fully_nested_ && master_ && p == serving && line == 2) return line;
    return -1;
}

void Pic8259::UpdateOutput() {
    if (output_) output_(PendingLine() >= 0);
}

void Pic8259::SetInput(int line, bool level) {
    uint8_t bit = uint8_t(1 << (line & 7));
    if (level_triggered_) {
        irr_ = level ? uint8_t(irr_ | bit) : uint8_t(irr_ & ~bit);
    } else if (level && !(levels_ & bit)) {
        irr_ |= bit;
    } else if (!level) {
        irr_ &= uint8_t(~bit);
    }
    levels_ = level ? uint8_t(levels_ | bit) : uint8_t(levels_ & ~bit);
    UpdateOutput();
}

void Pic8259::Acknowledge(int line) {
    uint8_t bit = uint8_t(1 << line);
    if (!level_triggered_) irr_ &= uint8_t(~bit);
    if (auto_eoi_) {
        if (rotate_on_auto_eoi_) priority_add_ = uint8_t((line + 1) & 7);
    } else {
        isr_ |= bit;
    }
    UpdateOutput();
}

void Pic8259::EndOfInterrupt(int line, bool rotate) {
    if (line < 0) return;
    isr_ &= uint8_t(~(1 << line));
    if (rotate) priority_add_ = uint8_t((line + 1) & 7);
}

void Pic8259::Initialise(uint8_t icw1) {
    // The edge latches are reset too: a line that is already high must fall and rise again.
    level_triggered_ = icw1 & 0x08;
    irr_ = level_triggered_ ? levels_ : 0;
    isr_ = 0;
    imr_ = 0;
    priority_add_ = 0;
    read_isr_ = false;
    poll_ = false;
    auto_eoi_ = rotate_on_auto_eoi_ = special_fully_nested_ = false;
    expect_icw3_ = !(icw1 & 0x02);
    expect_icw4_ = icw1 & 0x01;
    init_step_ = 2;
}

void Pic8259::Command(uint8_t value) {
    if (value & 0x08) {  // OCW3
        if (value & 0x04) poll_ = true;
        if (value & 0x02) read_isr_ = value & 0x01;
        return;
    }
    int line = value & 7;  // OCW2
    switch (value >> 5) {
        case 0:  // clear rotation in automatic mode
            rotate_on_auto_eoi_ = false;
            break;
        case 4:
            rotate_on_auto_eoi_ = true;
            break;
        case 1:  // non-specific EOI: the highest priority in service
        case 5: {
            int p = Priority(isr_);
            EndOfInterrupt(p == 8 ? -1 : (p + priority_add_) & 7, value >> 5 == 5);
            break;
        }
        case 3:  // specific EOI
        case 7:
            EndOfInterrupt(line, value >> 5 == 7);
            break;
        case 6:  // set priority: the line given becomes the lowest
            priority_add_ = uint8_t((line + 1) & 7);
            break;
        default:  // no operation
            break;
    }
}

void Pic8259::Write(uint16_t offset, uint8_t value) {
    if ((offset & 1) == 0) {
        if (value & 0x10)
            Initialise(value);
        else
            Command(value);
    } else {
        switch (init_step_) {
            case 2:
                vector_base_ = uint8_t(value & 0xF8);
                init_step_ = expect_icw3_ ? 3 : expect_icw4_ ? 4 : 0;
                break;
            case 3:  // the cascade wiring of a PC is fixed
                init_step_ = expect_icw4_ ? 4 : 0;
                break;
            case 4:
                auto_eoi_ = value & 0x02;
                special_fully_nested_ = value & 0x10;
                init_step_ = 0;
                break;
            default:
                imr_ = value;
        }
    }
    UpdateOutput();
}

uint8_t Pic8259::Read(uint16_t offset) {
    if (offset & 1) return imr_;
    if (poll_) {
        // The poll command: the read is the acknowledge.
        poll_ = false;
        int line = PendingLine();
        if (line < 0) return 0;
        Acknowledge(line);
        return uint8_t(0x80 | line);
    }
    return read_isr_ ? isr_ : irr_;
}

void Pic8259::Program(uint8_t vector_base, uint8_t mask, bool master) {
    master_ = master;
    Write(0, 0x11);
    Write(1, vector_base);
    Write(1, master ? 0x04 : 0x02);
    Write(1, 0x01);
    Write(1, mask);
}

Pic8259Pair::Pic8259Pair(IoBus& bus) {
    master_.Program(0x08, 0xB8, true);
    slave_.Program(0x70, 0xFF, false);
    slave_.SetOutput([this](bool level) { master_.SetInput(2, level); });
    bus.Map(0x20, 2, &master_);
    bus.Map(0xA0, 2, &slave_);
}

void Pic8259Pair::SetIrq(int irq, bool level, int source) {
    irq &= 15;
    // On an AT the bus's IRQ 2 pin is wired to the slave's line 1, IRQ 9.
    if (irq == 2) irq = 9;
    uint32_t bit = 1u << (source & 31);
    sources_[size_t(irq)] = level ? (sources_[size_t(irq)] | bit) : (sources_[size_t(irq)] & ~bit);
    bool any = sources_[size_t(irq)] != 0;
    (irq < 8 ? master_ : slave_).SetInput(irq & 7, any);
}

std::optional<uint8_t> Pic8259Pair::Acknowledge() {
    int line = master_.PendingLine();
    if (line < 0) return std::nullopt;
    master_.Acknowledge(line);
    if (line != 2) return uint8_t(master_.vector_base() + line);
    int s = slave_.PendingLine();
    // The slave withdrew its request between its signal and the acknowledge: it answers
    // with its lowest line, not in service, as a spurious IRQ 15.
    if (s < 0) return uint8_t(slave_.vector_base() + 7);
    slave_.Acknowledge(s);
    return uint8_t(slave_.vector_base() + s);
}

}  // namespace pc
