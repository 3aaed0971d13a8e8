// The processor as the door's code sees it: registers for software interrupts, the interrupt
// flag, and the vector table at 0000:0000 whose entries lead to host handlers.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "pc/memory.h"

namespace pc {

struct Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
    uint16_t flags = 0;

    static constexpr uint16_t kCarry = 0x0001;
    static constexpr uint16_t kZero = 0x0040;
    static constexpr uint16_t kInterrupt = 0x0200;

    static uint8_t Lo(uint16_t r) { return uint8_t(r); }
    static uint8_t Hi(uint16_t r) { return uint8_t(r >> 8); }
    static void SetLo(uint16_t& r, uint8_t v) { r = uint16_t((r & 0xFF00) | v); }
    static void SetHi(uint16_t& r, uint8_t v) { r = uint16_t((r & 0x00FF) | (v << 8)); }

    uint8_t al() const { return Lo(ax); }
    uint8_t ah() const { return Hi(ax); }
    uint8_t bl() const { return Lo(bx); }
    uint8_t bh() const { return Hi(bx); }
    uint8_t cl() const { return Lo(cx); }
    uint8_t ch() const { return Hi(cx); }
    uint8_t dl() const { return Lo(dx); }
    uint8_t dh() const { return Hi(dx); }
    void set_al(uint8_t v) { SetLo(ax, v); }
    void set_ah(uint8_t v) { SetHi(ax, v); }
    void set_bl(uint8_t v) { SetLo(bx, v); }
    void set_bh(uint8_t v) { SetHi(bx, v); }
    void set_cl(uint8_t v) { SetLo(cx, v); }
    void set_ch(uint8_t v) { SetHi(cx, v); }
    void set_dl(uint8_t v) { SetLo(dx, v); }
    void set_dh(uint8_t v) { SetHi(dx, v); }

    bool Carry() const { return flags & kCarry; }
    void SetCarry(bool on) { flags = on ? (flags | kCarry) : (flags & ~kCarry); }
    bool ZeroFlag() const { return flags & kZero; }
    void SetZeroFlag(bool on) { flags = on ? (flags | kZero) : (flags & ~kZero); }

    FarPtr DsDx() const { return {ds, dx}; }
    FarPtr EsDi() const { return {es, di}; }
    FarPtr DsSi() const { return {ds, si}; }
    FarPtr EsBx() const { return {es, bx}; }
};

using InterruptHandler = std::function<void(Registers&)>;
// A handler as a plain function of its object, for the vectors a program calls for every
// byte it sends: a call through it costs less than through an InterruptHandler.
using DirectHandler = void (*)(void* self, Registers& r);

class Cpu {
  public:
    explicit Cpu(Memory& mem);

    // Host code reachable through a far address of its own, so that vectors pointing at it
    // can be read, saved, replaced and restored like any DOS vector.
    FarPtr AddHandler(InterruptHandler handler);
    FarPtr AddHandler(DirectHandler handler, void* self);
    // The same at an address chosen by the caller: a driver whose vector's segment must hold
    // its device header (an expanded-memory manager's) has its entry in that segment.
    void AddHandlerAt(FarPtr entry, InterruptHandler handler);
    // The handler installed at an address, or nullptr where there is none (an IRET).
    const InterruptHandler* HandlerAt(FarPtr entry) const;

    FarPtr Vector(uint8_t n) const {
        // The table is at 0000:0000 and never wraps: one look at its four bytes.
        const uint8_t* v = mem_.At({0, uint16_t(n * 4)});
        return {uint16_t(v[2] | v[3] << 8), uint16_t(v[0] | v[1] << 8)};
    }
    void SetVector(uint8_t n, FarPtr entry) { mem_.SetFar({0, uint16_t(n * 4)}, entry); }
    // The handler that vector n leads to, called with r (an IRET where there is none): what a
    // software interrupt does after its safe point. Each vector's last handler is kept with
    // the four bytes it was found for and used only while the table still holds them: a
    // program rewrites a vector in memory whenever it likes, without telling anyone.
    void CallVector(uint8_t n, Registers& r) {
        static_assert(std::endian::native == std::endian::little, "the table's words as read");
        uint32_t bytes;
        std::memcpy(&bytes, table_ + n * 4, 4);
        const Resolved& last = resolved_[n];
        if (last.key != (bytes | kResolved)) return ResolveAndCall(n, bytes, r);
        last.direct(last.self, r);
    }

    bool InterruptsEnabled() const { return interrupt_flag_; }
    void SetInterruptFlag(bool on) { interrupt_flag_ = on; }

  private:
    struct Handler {
        InterruptHandler call;
        DirectHandler direct;
        void* self;
    };
    FarPtr NextEntry();
    void Install(uint32_t linear, Handler handler);
    const Handler* Find(uint32_t linear) const;
    struct Resolved;
    const Resolved& Resolve(uint8_t n, uint32_t bytes);
    // Out of line, so that the call of a vector that was resolved before keeps nothing for
    // after a call of its own.
    [[gnu::noinline]] void ResolveAndCall(uint8_t n, uint32_t bytes, Registers& r);

    Memory& mem_;
    const uint8_t* table_;  // 0000:0000, where memory starts
    // A vector's four bytes with bit 32 set, and how to call the handler they lead to (an
    // IRET of its own where there is none); a key without that bit was never resolved, or
    // was dropped when a handler was installed.
    static constexpr uint64_t kResolved = uint64_t(1) << 32;
    struct Resolved {
        uint64_t key = 0;
        DirectHandler direct = nullptr;
        void* self = nullptr;
    };
    std::array<Resolved, 256> resolved_{};
    // Whether any vector was resolved since the last drop: the machine installs its hundreds
    // of handlers before a single interrupt runs, and then there is nothing to drop.
    bool any_resolved_ = false;

    std::unordered_map<uint32_t, Handler> handlers_;
    // The entries AddHandler gives out, by number, for the lookup of every interrupt; the
    // handlers themselves stay in the map, whose elements never move.
    std::vector<const Handler*> entries_;
    uint16_t next_entry_ = 0;
    bool interrupt_flag_ = true;
};

// The segment where host handlers get their entry points; the BIOS's own live here too.
inline constexpr uint16_t kHandlerSegment = 0xF000;

}  // namespace pc
