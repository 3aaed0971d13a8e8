#include "pc/cpu.h"

#include <stdexcept>

namespace pc {

Cpu::Cpu(Memory& mem) : mem_(mem) {
    // One IRET shared by every vector that nobody has taken.
    mem_.SetByte({kHandlerSegment, 0xFF53}, 0xCF);
    for (int n = 0; n < 256; ++n) SetVector(uint8_t(n), {kHandlerSegment, 0xFF53});
}

FarPtr Cpu::AddHandler(InterruptHandler handler) {
    // Each entry is four bytes of the ROM segment, starting with an IRET so that a reader of
    // the code sees a plausible handler.
    if (next_entry_ >= 0xE000) throw std::length_error("interrupt handler table full");
    FarPtr entry{kHandlerSegment, uint16_t(0x1000 + next_entry_)};
    next_entry_ = uint16_t(next_entry_ + 4);
    mem_.SetByte(entry, 0xCF);
    handlers_[entry.Linear()] = std::move(handler);
    return entry;
}

void Cpu::AddHandlerAt(FarPtr entry, InterruptHandler handler) {
    mem_.SetByte(entry, 0xCF);
    handlers_[entry.Linear()] = std::move(handler);
}

const InterruptHandler* Cpu::HandlerAt(FarPtr entry) const {
    auto it = handlers_.find(entry.Linear());
    return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace pc
