// Extended memory (XMS 3.0) of a configured size in host memory: INT 2Fh 4300h says the driver
// is there, 4310h gives its entry, and the program far-calls the entry with the function in
// AH. Blocks are reached only through the move function; results are AX=1, or AX=0 with the
// error in BL.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace pc {

namespace xmserr {
inline constexpr uint8_t kNotImplemented = 0x80;
inline constexpr uint8_t kOutOfMemory = 0xA0;
inline constexpr uint8_t kOutOfHandles = 0xA1;
inline constexpr uint8_t kInvalidHandle = 0xA2;
inline constexpr uint8_t kInvalidSourceHandle = 0xA3;
inline constexpr uint8_t kInvalidSourceOffset = 0xA4;
inline constexpr uint8_t kInvalidDestHandle = 0xA5;
inline constexpr uint8_t kInvalidDestOffset = 0xA6;
inline constexpr uint8_t kInvalidLength = 0xA7;
}  // namespace xmserr

class Xms {
  public:
    Xms(Memory& mem, Cpu& cpu, uint32_t kb);

    // INT 2Fh functions 43h; false for every other call, which goes on to the next handler.
    bool Int2F(Registers& r);
    FarPtr Entry() const { return entry_; }
    void Call(Registers& r);
    uint32_t FreeKb() const;

  private:
    uint8_t Move(FarPtr descriptor);
    // The bytes at a handle's offset (handle 0: a seg:off address), or nullptr when the range
    // is not inside the block.
    uint8_t* Range(uint16_t handle, uint32_t offset, uint32_t length, bool& bad_handle);

    Memory& mem_;
    uint32_t total_kb_;
    FarPtr entry_;
    std::map<uint16_t, std::vector<uint8_t>> blocks_;
};

}  // namespace pc
