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

// The calls on names and buffers in memory the caller chose: the swap kernel's own, while the
// door's data is away. 0 or the DOS error.
uint16_t OpenAt(pc::FarPtr name, uint8_t mode, uint16_t& handle);
// With unique, the name is a directory ending in a backslash and DOS appends a new file's name.
uint16_t CreateAt(pc::FarPtr name, uint8_t attributes, bool unique, uint16_t& handle);
uint16_t DeleteAt(pc::FarPtr name);
// The count moved is in done.
uint16_t Read(uint16_t handle, pc::FarPtr buffer, uint16_t count, uint16_t& done);
uint16_t Write(uint16_t handle, pc::FarPtr buffer, uint16_t count, uint16_t& done);
// From the start of the file.
uint16_t SeekTo(uint16_t handle, uint32_t position);
// Bit 15 of the handle's device information: the file is on another machine.
uint16_t IsRemote(uint16_t handle, bool& remote);

// Memory blocks, by the segment after their control block.
uint16_t Resize(uint16_t segment, uint16_t paragraphs);
uint16_t Free(uint16_t segment);
// The first memory control block's segment, from the word before DOS's list of lists.
uint16_t FirstMemoryBlock();

// The current directory of drive (1 = A) into the 64 bytes at buffer, without drive and
// leading backslash.
uint16_t CurrentDirectory(uint8_t drive, pc::FarPtr buffer);
// Parses a file name from text into the FCB at fcb (leading separators skipped); where the
// text goes on after the name.
pc::FarPtr ParseName(pc::FarPtr text, pc::FarPtr fcb);
// The interrupt vectors, as DOS gets and sets them.
pc::FarPtr GetVector(uint8_t vector);
void SetVector(uint8_t vector, pc::FarPtr handler);

// Redirects the device named at local to the network name at network (kind 4: a disk drive).
uint16_t Redirect(uint8_t kind, pc::FarPtr local, pc::FarPtr network);

// Runs the program named at program with the parameter block at block; the registers as DOS
// left them (carry and AX the error, or the child ended).
pc::Registers Exec(pc::FarPtr program, pc::FarPtr block);

// The expanded memory manager (interrupt 67h): each returns its status (AH, 0 for done).
namespace ems {
uint8_t Status();
uint8_t Version(uint8_t& version);
uint8_t Frame(uint16_t& segment);
uint8_t Allocate(uint16_t pages, uint16_t& handle);
// logical 0xFFFF unmaps the physical page.
uint8_t Map(uint16_t handle, uint16_t logical, uint8_t physical = 0);
uint8_t Release(uint16_t handle);
}  // namespace ems

// The extended memory driver, through its entry point (nil when there is none).
namespace xms {
pc::FarPtr Entry();
// Each is true when the driver did it.
bool Allocate(pc::FarPtr entry, uint16_t kilobytes, uint16_t& handle);
bool Move(pc::FarPtr entry, pc::FarPtr move_block);
bool Release(pc::FarPtr entry, uint16_t handle);
}  // namespace xms

// The buffers: kBufferSize bytes of the door's data (once per machine, with the launcher).
inline constexpr uint16_t kBufferSize = 256 + 48;
void DosCallsInit(pc::FarPtr buffers);

}  // namespace doscall
