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

// Where a vector leads to no handler: an IRET.
void ReturnAtOnce(void*, Registers&) {}

// How a handler given as a function object is called.
void CallThrough(void* handler, Registers& r) {
    (*static_cast<const InterruptHandler*>(handler))(r);
}

}  // namespace

Cpu::Cpu(Memory& mem) : mem_(mem), table_(mem.At({0, 0})) {
    // One IRET shared by every vector that nobody has taken.
    mem_.SetByte({kHandlerSegment, 0xFF53}, 0xCF);
    for (int n = 0; n < 256; ++n) SetVector(uint8_t(n), {kHandlerSegment, 0xFF53});
}

FarPtr Cpu::AddHandler(InterruptHandler handler) {
    FarPtr entry = NextEntry();
    Install(entry.Linear(), {std::move(handler), CallThrough, nullptr});
    return entry;
}

FarPtr Cpu::AddHandler(DirectHandler handler, void* self) {
    FarPtr entry = NextEntry();
    Install(entry.Linear(), {[handler, self](Registers& r) { handler(self, r); }, handler, self});
    return entry;
}

FarPtr Cpu::NextEntry() {
    // Each entry is four bytes of the ROM segment, starting with an IRET so that a reader of
    // the code sees a plausible handler.
    if (next_entry_ >= 0xE000) throw std::length_error("interrupt handler table full");
    FarPtr entry{kHandlerSegment, uint16_t(0x1000 + next_entry_)};
    next_entry_ = uint16_t(next_entry_ + 4);
    mem_.SetByte(entry, 0xCF);
    return entry;
}

void Cpu::AddHandlerAt(FarPtr entry, InterruptHandler handler) {
    mem_.SetByte(entry, 0xCF);
    Install(entry.Linear(), {std::move(handler), CallThrough, nullptr});
}

void Cpu::Install(uint32_t linear, Handler handler) {
    Handler& slot = handlers_[linear];
    slot = std::move(handler);
    // A function object is called where it lives, in the map.
    if (slot.direct == CallThrough) slot.self = &slot.call;
    // An address that had no handler may be where a vector leads.
    if (any_resolved_) {
        resolved_.fill({});
        any_resolved_ = false;
    }
    if (IsEntry(linear)) {
        size_t n = (linear - kFirstEntry) / 4;
        if (entries_.size() <= n) entries_.resize(n + 1, nullptr);
        entries_[n] = &slot;
    }
}

const Cpu::Handler* Cpu::Find(uint32_t linear) const {
    if (IsEntry(linear)) {
        size_t n = (linear - kFirstEntry) / 4;
        return n < entries_.size() ? entries_[n] : nullptr;
    }
    auto it = handlers_.find(linear);
    return it == handlers_.end() ? nullptr : &it->second;
}

const InterruptHandler* Cpu::HandlerAt(FarPtr entry) const {
    const Handler* h = Find(entry.Linear());
    return h ? &h->call : nullptr;
}

void Cpu::ResolveAndCall(uint8_t n, uint32_t bytes, Registers& r) {
    const Resolved& resolved = Resolve(n, bytes);
    resolved.direct(resolved.self, r);
}

const Cpu::Resolved& Cpu::Resolve(uint8_t n, uint32_t bytes) {
    const Handler* h = Find(FarPtr{uint16_t(bytes >> 16), uint16_t(bytes)}.Linear());
    Resolved& r = resolved_[n];
    r = {bytes | kResolved, h ? h->direct : ReturnAtOnce, h ? h->self : nullptr};
    any_resolved_ = true;
    return r;
}

}  // namespace pc
