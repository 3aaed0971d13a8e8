/*
 * Carries keys from the terminal and the script to the program. Deliver feeds host bytes to one
 * decoder and lets RunScript feed the other; both decoders hand finished keys to Queue. Offer
 * moves the front key into the BIOS ring once that is empty, and Int16 calls it before looking for
 * a key. Take then removes the key from the ring and sets the shift flags.
 */
#include "pc/keyboard.h"

#include <algorithm>
#include <chrono>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

namespace {

constexpr uint8_t kGrey = 0xE0;

// Function 00h and 01h are the keyboard of the first PCs: a grey key there has no E0.
// 0xE0 with scan code 0 is the character alpha, typed with Alt and the keypad.
uint16_t StandardKey(uint16_t key) {
    // The up arrow 0x48E0 becomes 0x4800, while 0x00E0 passes unchanged.
    if ((key & 0xFF) == kGrey && (key >> 8) != 0) return uint16_t(key & 0xFF00);
    return key;
}

}  // namespace

Keyboard::Keyboard(Machine& machine)
    : machine_(machine),
      terminal_([this](const host::Key& k) {
          // Script keys waiting here count towards the limit too, but are themselves queued
          // without a check.
          if (queue_.size() < kQueueMax)
              Queue(k);
          else
              machine_.console().Bell();
      }),
      script_decoder_([this](const host::Key& k) { Queue(k); }) {}

void Keyboard::Queue(const host::Key& key) {
    queue_.push_back(key);
    ++keys_arrived_;
}

void Keyboard::Offer() {
    if (queue_.empty() || !Empty()) return;
    const host::Key& k = queue_.front();
    // The reference k points into the queue, so the key is stored before it is popped. Store finds
    // room because the ring was just seen to be empty.
    Store(k.Bios(), k.modifiers);
    queue_.pop_front();
}

uint16_t Keyboard::Next(uint16_t offset) const {
    const Memory& mem = machine_.mem();
    offset = uint16_t(offset + 2);
    // With the usual bounds, 0x3C steps to 0x3E, which is the end, and so wraps to 0x1E.
    if (offset >= mem.BdaWord(bda::kKeyBufferEnd)) offset = mem.BdaWord(bda::kKeyBufferStart);
    return offset;
}

void Keyboard::ResetTerminal() {
    terminal_.Reset();
}

bool Keyboard::Empty() const {
    const Memory& mem = machine_.mem();
    return mem.BdaWord(bda::kKeyHead) == mem.BdaWord(bda::kKeyTail);
}

bool Keyboard::Store(uint16_t key, uint8_t modifiers) {
    Memory& mem = machine_.mem();
    uint16_t tail = mem.BdaWord(bda::kKeyTail);
    uint16_t next = Next(tail);
    // Head equal to tail means empty, so one of the 16 words stays unused and the ring is full at
    // 15 keys.
    if (next == mem.BdaWord(bda::kKeyHead)) return false;
    mem.SetWord({bda::kSegment, tail}, key);
    // Sixteen consecutive words give sixteen different indexes: 0x1E gives 15, 0x20 gives 0 and
    // 0x3C gives 14.
    slots_[(tail >> 1) & 15] = {key, uint8_t(modifiers & host::kModifierKeys)};
    mem.SetBdaWord(bda::kKeyTail, next);
    return true;
}

std::optional<uint16_t> Keyboard::Peek() const {
    if (Empty()) return std::nullopt;
    const Memory& mem = machine_.mem();
    return mem.Word({bda::kSegment, mem.BdaWord(bda::kKeyHead)});
}

std::optional<uint16_t> Keyboard::Take() {
    if (Empty()) return std::nullopt;
    Memory& mem = machine_.mem();
    uint16_t head = mem.BdaWord(bda::kKeyHead);
    uint16_t key = mem.Word({bda::kSegment, head});
    SlotModifiers& slot = slots_[(head >> 1) & 15];
    // The program can write a key into the ring without going through Store; the slot then holds
    // another key and the modifiers count as none.
    uint8_t modifiers = slot.key == key ? slot.modifiers : 0;
    slot = {};
    mem.SetBdaWord(bda::kKeyHead, Next(head));
    ++keys_taken_;
    mem.SetBda(bda::kKeyFlags, uint8_t((mem.Bda(bda::kKeyFlags) & 0xF0) | modifiers));
    // The second flag byte has left Ctrl in bit 0 and left Alt in bit 1.
    uint8_t left =
        uint8_t(((modifiers & host::kCtrlKey) ? 1 : 0) | ((modifiers & host::kAltKey) ? 2 : 0));
    mem.SetBda(bda::kKeyFlags2, uint8_t((mem.Bda(bda::kKeyFlags2) & 0xFC) | left));
    return key;
}

void Keyboard::Int16(Registers& r) {
    Memory& mem = machine_.mem();
    uint8_t function = r.ah();
    switch (function) {
        case 0x00:
        case 0x10: {
            // The wait gives the processor away; the BIOS waits with interrupts enabled, so
            // keys arrive even when the caller had them disabled.
            std::optional<uint16_t> key;
            // Offer runs again after each release, since a key that arrives meanwhile is only in
            // the queue and Take looks only in the ring.
            for (Offer(); !(key = Take()); Offer()) machine_.ReleaseTimeSlice();
            r.ax = function == 0x00 ? StandardKey(*key) : *key;
            break;
        }
        case 0x01:
        case 0x11: {
            Offer();
            std::optional<uint16_t> key = Peek();
            // The zero flag set means no key, and AX is then left as it was. The key stays in the
            // ring for a later Take.
            r.SetZeroFlag(!key);
            if (key) r.ax = function == 0x01 ? StandardKey(*key) : *key;
            break;
        }
        case 0x02:
            r.set_al(mem.Bda(bda::kKeyFlags));
            break;
        case 0x12:
            r.set_al(mem.Bda(bda::kKeyFlags));
            r.set_ah(uint8_t(mem.Bda(bda::kKeyFlags2) & 0x03));
            break;
        case 0x05:
            // The key goes straight into the ring, ahead of those still queued, and AL is 1 when
            // the ring is full.
            r.set_al(Store(r.cx) ? 0 : 1);
            break;
        default:
            break;
    }
}

void Keyboard::Deliver(int64_t now) {
    now_ns_ = now;
    host::Console& console = machine_.console();
    uint8_t buf[256];
    for (size_t n; (n = console.TakeInput(buf, sizeof buf)) > 0;)
        for (size_t i = 0; i < n; ++i) terminal_.Feed(buf[i], now);
    // The deadline is judged after the waiting bytes are fed, so that the rest of a sequence
    // already received is not cut off by the timeout.
    if (terminal_.Deadline()) terminal_.Tick(now);
    if (!script_.empty() || script_decoder_.Deadline()) RunScript(now);
}

void Keyboard::RunScript(int64_t now) {
    // An overdue lone ESC is settled before the next step feeds bytes that could be joined to it.
    // This also happens when the script is already empty.
    script_decoder_.Tick(now);
    for (;;) {
        if (script_.empty()) return;
        Step& step = script_.front();
        switch (step.kind) {
            case Step::kBytes:
                script_decoder_.Feed(step.bytes, now);
                break;
            case Step::kKey:
                Queue(step.key);
                break;
            case Step::kPause:
                // The pause counts from the moment the keys before it are all taken.
                if (!Empty() || !queue_.empty() || script_decoder_.Deadline()) return;
                // A negative pause_end_ means the pause has not begun. Begun at 5000 with ns 1000
                // it ends at 6000; until then the return leaves the step at the front, and later
                // calls keep the same end.
                if (pause_end_ < 0) pause_end_ = now + step.ns;
                if (now < pause_end_) return;
                pause_end_ = -1;
                break;
        }
        script_.pop_front();
    }
}

int64_t Keyboard::NextDeadlineNs() const {
    int64_t soonest = -1;
    auto consider = [&](int64_t at) {
        if (soonest < 0 || at < soonest) soonest = at;
    };
    // Each decoder has its own deadline, and the earliest one wins; -1 remains when nothing is
    // timed.
    if (auto d = terminal_.Deadline()) consider(*d);
    if (auto d = script_decoder_.Deadline()) consider(*d);
    // A pause that has begun ends at its time; one that has not begins once the keys before
    // it are taken, which is the program's doing.
    if (!script_.empty() && script_.front().kind == Step::kPause && pause_end_ >= 0)
        consider(pause_end_);
    return soonest;
}

void Keyboard::Type(std::string_view bytes) {
    script_.push_back({Step::kBytes, std::string(bytes), {}, 0});
}

void Keyboard::Press(uint16_t key, uint8_t modifiers) {
    // A key of 0x011B splits into 0x01 and 0x1B.
    host::Key k{uint8_t(key >> 8), uint8_t(key), uint8_t(modifiers & host::kModifierKeys)};
    script_.push_back({Step::kKey, {}, k, 0});
}

void Keyboard::Pause(int64_t ns) {
    script_.push_back({Step::kPause, {}, {}, ns});
}

bool Keyboard::ScriptDone() const {
    // The queue is shared, so a waiting terminal key also delays this. The last key may still be
    // in the ring, not yet taken.
    return script_.empty() && queue_.empty() && !script_decoder_.Deadline();
}

}  // namespace pc
