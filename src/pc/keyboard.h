// The PC's keyboard: the BIOS's type-ahead ring in the data area and INT 16h over it, fed from
// the sysop's terminal (through a KeyDecoder) and from test scripts.
//
// A terminal sends a burst of keys in one piece (a paste, a key held down, a multiplexer's
// send-keys) where a keyboard's keys come one by one as they are typed. The keys of a burst
// wait in the keyboard's own queue, as its controller holds them, and enter the ring one at a
// time, each when the program asks the BIOS for a key and finds the ring empty: a program that
// empties the ring after every key (as the door does) still gets every key of the burst, as
// it would from a fast typist.
//
// The ring lives only in memory: 16 words from the start offset at 0040:0080 to the end at
// 0040:0082 (001E..003E), head at 0040:001A, tail at 0040:001C, each key (scan << 8) | ascii.
// A program may read and write all of it directly (the door empties the ring by setting the
// head to the tail), so every operation reads the pointers afresh.
//
// The shift flags: a terminal reports Shift, Ctrl and Alt only together with a key. So bits
// 1 (left Shift), 2 (Ctrl) and 3 (Alt) of 0040:0017 are set, when INT 16h function 00h or 10h
// returns a key, to what was held with that key, and cleared by a key read without them; a
// program that reads the flag byte after the key sees the shift state of that key. Bit 0 (right
// Shift) is never set; bits 4 to 7 (the locks) are left alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "pc/host/key_decoder.h"

namespace pc {

class Machine;
struct Registers;

class Keyboard {
  public:
    explicit Keyboard(Machine& machine);

    void Int16(Registers& r);

    // The ring, as the BIOS works it. Store fails when the ring is full (15 keys).
    bool Store(uint16_t key, uint8_t modifiers = 0);
    std::optional<uint16_t> Peek() const;
    // Removes the next key and sets the shift flags to those it was typed with.
    std::optional<uint16_t> Take();
    bool Empty() const;
    // A child program has had the terminal: half a key sequence read before it is stale.
    void ResetTerminal();

    // At every full safe point, with the machine's monotonic time: the terminal's bytes are
    // decoded and the script moves on; their keys join the queue. A full queue drops a key
    // from the terminal with a bell.
    void Deliver(int64_t now_ns);
    // When the keyboard has something without new host input (the end of a lone ESC's wait,
    // a scripted pause), by the machine's monotonic clock; -1 for never.
    int64_t NextDeadlineNs() const;
    // Keys the program has taken through the BIOS, and keys that have arrived in the queue,
    // ever: the time-slice release counts a program with fresh keys as busy.
    uint64_t KeysTaken() const { return keys_taken_; }
    uint64_t KeysArrived() const { return keys_arrived_; }
    // The next queued key enters the ring, when the ring is empty.
    void Offer();
    static constexpr size_t kQueueMax = 256;

    // The scripted keyboard, for tests. Steps run in order: Type's bytes go through a decoder
    // of their own, as if the sysop's terminal sent them at that moment; Press gives a key as
    // the BIOS has it. Keys enter the ring through the queue, as the terminal's do. A Pause
    // holds what follows until the clock has moved ns from the moment the program took the
    // last key before it. The machine's clock times the script: a lone ESC typed as a byte is
    // the Esc key only once the clock has moved KeyDecoder::kEscWaitNs (Press(0x011B) needs no
    // time).
    void Type(std::string_view bytes);
    void Press(uint16_t key, uint8_t modifiers = 0);
    void Pause(int64_t ns);
    // Every scripted key has entered the ring.
    bool ScriptDone() const;

  private:
    struct Step {
        enum Kind : uint8_t { kBytes, kKey, kPause } kind;
        std::string bytes;
        host::Key key;
        int64_t ns = 0;
    };
    // What the ring's slots hold besides the key: the modifiers it was typed with. A slot's
    // entry counts only while the slot still holds the same key.
    struct SlotModifiers {
        uint16_t key = 0;
        uint8_t modifiers = 0;
    };

    uint16_t Next(uint16_t offset) const;
    void Queue(const host::Key& key);
    void RunScript(int64_t now);

    Machine& machine_;
    host::KeyDecoder terminal_;
    host::KeyDecoder script_decoder_;
    SlotModifiers slots_[16];
    std::deque<host::Key> queue_;  // typed, waiting for an empty ring
    std::deque<Step> script_;
    int64_t pause_end_ = -1;
    int64_t now_ns_ = 0;
    uint64_t keys_taken_ = 0, keys_arrived_ = 0;
};

}  // namespace pc
