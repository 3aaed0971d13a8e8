// The swap store and the resident kernel. While a child runs, the door keeps only the first
// 0x58 paragraphs of its block, counted from its PSP; everything else it owns is written to
// EMS, XMS or a swap file as one byte stream and read back to the same addresses afterwards.
// The kernel's fields live in the PSP's segment from offset 5Ch on, so that the swap-in,
// which runs with the door's data gone, needs nothing but what the kernel holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace swapkernel {

// Offsets in the PSP's segment. The PSP's first 92 bytes stay; the next 1316 are the kernel.
inline constexpr uint16_t kStart = 0x5C;
inline constexpr uint16_t kSize = 1316;
inline constexpr uint16_t kDoorStack = 0x5C;    // 4
inline constexpr uint16_t kFcb1 = 0x60;         // 16
inline constexpr uint16_t kFcb2 = 0x70;         // 16
inline constexpr uint16_t kEmptyLine = 0x80;    // 2
inline constexpr uint16_t kExecBlock = 0x82;    // 14
inline constexpr uint16_t kKernelSp = 0x90;     // 2
inline constexpr uint16_t kInt0 = 0x92;         // 4
inline constexpr uint16_t kHandles = 0x96;      // 20
inline constexpr uint16_t kHandleCount = 0xAA;  // 2
inline constexpr uint16_t kHandlePtr = 0xAC;    // 4
inline constexpr uint16_t kEntries5 = 0xB0;     // 6: entries 5..10 while the child runs
inline constexpr uint16_t kStdCopies = 0xB6;    // 3 words: duplicates of 0..2, FFFFh = none
inline constexpr uint16_t kProgram = 0xBC;      // 82
inline constexpr uint16_t kTail = 0x10E;        // 128
inline constexpr uint16_t kStack = 0x18E;       // 256
inline constexpr uint16_t kStackTop = 0x28E;
// The swap state.
inline constexpr uint16_t kXmsEntry = 0x28F;     // 4
inline constexpr uint16_t kFirstMcb = 0x293;     // 2
inline constexpr uint16_t kDoorMcb = 0x295;      // 2
inline constexpr uint16_t kEnvBlock = 0x297;     // 2: the door's environment block
inline constexpr uint16_t kEnvKeep = 0x299;      // 2: the block that stays, 0 = none
inline constexpr uint16_t kEmsFrame = 0x29B;     // 2
inline constexpr uint16_t kStoreHandle = 0x29D;  // 2
inline constexpr uint16_t kOtherBlocks = 0x29F;  // 2
inline constexpr uint16_t kMethod = 0x2A1;       // 1
inline constexpr uint16_t kSwapFile = 0x2A2;     // 81
inline constexpr uint16_t kDescriptor = 0x2F3;   // 16
inline constexpr uint16_t kXmsMove = 0x303;      // 16
inline constexpr uint16_t kExecAx = 0x313;       // 2
inline constexpr uint16_t kExecFlags = 0x315;    // 2
inline constexpr uint16_t kRecreate = 0x317;     // 2 + 1 spare
inline constexpr uint16_t kCommonCode = 0x31A;   // 438
inline constexpr uint16_t kSwapInCode = 0x4D0;   // 168
// In the spare bytes: the paragraphs of the environment copy that stays after the kernel.
inline constexpr uint16_t kEnvParagraphs = 0x578;  // 2
inline constexpr uint16_t kEnd = 0x580;

inline constexpr uint16_t kParagraphs = 0x58;
inline constexpr uint16_t kMainDataOffset = 0x590;  // header + 0x58 paragraphs
inline constexpr uint16_t kFileSwapNameMax = 80;
inline constexpr uint16_t kProgramMax = 81;

}  // namespace swapkernel

namespace swapmethod {
inline constexpr uint8_t kEms = 1, kXms = 2, kFile = 4;
}

// 16 bytes, in the store before each block but the first, and in the kernel.
struct SwapDescriptor {
    uint16_t mcb = 0;
    uint16_t size = 0;    // paragraphs, as the block's header says
    uint16_t offset = 0;  // from the header to the saved data
    uint16_t paragraphs = 0;
    uint16_t following = 0;  // blocks that still follow this one

    void Store(pc::FarPtr at) const;
    static SwapDescriptor Load(pc::FarPtr at);
};

// What a swap takes: the door's own block and the others its PSP owns, in chain order.
struct SwapPlan {
    uint16_t psp = 0;
    uint16_t first_mcb = 0;
    uint16_t door_mcb = 0;
    uint16_t door_size = 0;
    uint16_t env_block = 0;  // the PSP's environment segment
    uint16_t env_keep = 0;   // the environment segment that stays resident, or 0
    std::vector<uint16_t> others;
    uint32_t total = 0;  // paragraphs in the store
};
// Walks the memory chain from its first block (through the list of lists).
bool PlanSwap(uint16_t flags, SwapPlan& plan);

struct SwapStore {
    uint8_t method = 0;
    uint16_t handle = 0;
    uint16_t ems_frame = 0;
    pc::FarPtr xms_entry{};
    std::string file;  // the swap file's full DOS name
};
// 0, -1 (no method possible) or -2 (the kernel's code inside the resident area). The file
// method needs a swap directory ending in a backslash (or the base name before DOS 3).
int16_t PrepareSwapStore(uint16_t flags, const SwapPlan& plan, const std::string& file_name,
                         SwapStore& store);
// Closes and deletes, or gives the memory back.
void FreeSwapStore(const SwapStore& store);

// Writes the swap state into the kernel; the store's stream starts there.
void WriteSwapState(const SwapStore& store, const SwapPlan& plan);
// 0, 0x0501 (the chain changed) or 0x0502 (a write failed: the store is freed).
int16_t SwapOut(const SwapPlan& plan);
// Gives the store of a swapped-out door back (the swap file is already closed) from what the
// kernel holds.
void FreeSwappedStore(uint16_t psp);

// The host code that the kernel's bytes lead to. Registered once per machine; the kernel
// holds far jumps to these entries. Pass the PSP in DS.
struct KernelEntries {
    pc::FarPtr main{};
    pc::FarPtr recreate{};
    pc::FarPtr swap_in[3]{};  // EMS, XMS, file
};
void InstallKernelEntries();
// True when none of the kernel's code lies in the first 0x58 paragraphs of the door's block.
bool KernelOutsideResidentArea(uint16_t psp);
// The launcher's buffers in the door's data for what DOS reads and writes there (a DTA and
// names); allocated with the kernel's entries.
// The last part is the door's DOS call layer's (names and a search record).
inline constexpr uint16_t kLauncherDataSize = 48 + 256 + 256 + 256 + 48;
pc::FarPtr LauncherData();
// Builds the kernel's code area: the jumps to the common code and the method's swap-in.
void WriteKernelCode(uint16_t psp, uint8_t method);
// Enters the kernel through its code area: shrinks the door, frees its other blocks, runs
// the EXEC, restores the standard handles and brings the door back; halts with 255 when it
// cannot.
void EnterKernel(uint16_t psp);
