#include "pc/cpu.h"

#include <stdexcept>

namespace pc {

namespace {

// Where AddHandler's entries lie, as linear addresses, four bytes apart.
constexpr uint32_t kFirstEntry = uint32_t(kHandlerSegment) * 16 + 0x1000;
constexpr uint32_t kEntriesEnd = kFirstEntry + 0xE000;

bool IsEntry(uint32_t linear) {
    return linear >= kFirstEntry && linear < kEntriesEnd && (linear - kFirstEntry) % 4 == 0;
}

}  // namespace

Cpu::Cpu(Memory& mem) : mem_(mem), table_(mem.At({0, 0})) {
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
    Install(entry.Linear(), std::move(handler));
    return entry;
}

void Cpu::AddHandlerAt(FarPtr entry, InterruptHandler handler) {
    mem_.SetByte(entry, 0xCF);
    Install(entry.Linear(), std::move(handler));
}

void Cpu::Install(uint32_t linear, InterruptHandler handler) {
    InterruptHandler& slot = handlers_[linear];
    slot = std::move(handler);
    // An address that had no handler may be where a vector leads.
    resolved_.fill({});
    if (IsEntry(linear)) {
        size_t n = (linear - kFirstEntry) / 4;
        if (entries_.size() <= n) entries_.resize(n + 1, nullptr);
        entries_[n] = &slot;
    }
}

const InterruptHandler* Cpu::HandlerAt(FarPtr entry) const {
    uint32_t linear = entry.Linear();
    if (IsEntry(linear)) {
        size_t n = (linear - kFirstEntry) / 4;
        return n < entries_.size() ? entries_[n] : nullptr;
    }
    auto it = handlers_.find(linear);
    return it == handlers_.end() ? nullptr : &it->second;
}

const InterruptHandler* Cpu::Resolve(uint8_t n, uint32_t bytes) {
    const InterruptHandler* h = HandlerAt({uint16_t(bytes >> 16), uint16_t(bytes)});
    resolved_[n] = {bytes | kResolved, h};
    return h;
}

}  // namespace pc
