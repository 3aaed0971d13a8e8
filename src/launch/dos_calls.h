// The door's DOS calls: one thin layer over INT 21h for the launcher, the board files and the
// display files, so that each call's registers are set up in one place. Names go to DOS
// through a buffer in the door's own data; a search keeps the caller's DTA as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace doscall {

// The PSP's fields that the door reads and changes.
namespace psp {
inline constexpr uint16_t kEnvironment = 0x2C;  // word: the environment's segment
inline constexpr uint16_t kHandles = 0x18;      // 20 bytes: the PSP's own handle table
inline constexpr uint16_t kHandleCount = 0x32;  // word: the size of the table in use
inline constexpr uint16_t kHandleTable = 0x34;  // far pointer: the table in use
}  // namespace psp

// A call with AX (and the rest zero); returns the registers as DOS left them.
pc::Registers Call(uint16_t ax);
// A call that takes a name in DS:DX, with CX.
pc::Registers CallWithName(uint16_t ax, std::string_view name, uint16_t cx = 0);

// 0 or the DOS error.
uint16_t Open(std::string_view name, uint8_t mode, uint16_t& handle);
uint16_t Create(std::string_view name, uint8_t attributes, uint16_t& handle);
uint16_t Close(uint16_t handle);
uint16_t Duplicate(uint16_t handle, uint16_t& copy);
uint16_t ForceDuplicate(uint16_t handle, uint16_t to);
uint16_t SeekEnd(uint16_t handle);

// Find first for the name with these attributes, the caller's DTA kept: 0 and the entry's
// attribute byte, or the DOS error (2 not there, 3 no such directory, 18 none).
uint16_t FindFirst(std::string_view name, uint8_t attributes, uint8_t& found_attributes);

// The buffers: kBufferSize bytes of the door's data (once per machine, with the launcher).
inline constexpr uint16_t kBufferSize = 256 + 48;
void DosCallsInit(pc::FarPtr buffers);

}  // namespace doscall
