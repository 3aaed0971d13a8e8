#include "launch/swap.h"

#include <algorithm>
#include <cstring>

#include "door/board_log.h"
#include "launch/dos_calls.h"
#include "launch/launcher.h"
#include "pc/dos.h"
#include "pc/pc.h"
#include "pc/runtime.h"

using pc::FarPtr;
using pc::Registers;
namespace k = swapkernel;

namespace {

constexpr uint16_t kEmsPageParagraphs = 1024;  // 16 KB
constexpr uint16_t kFilePiece = 2048;          // 32 KB
// A rest below this many paragraphs goes out in one call. The largest such piece, 2303 paragraphs,
// is 36848 bytes and still fits DOS's 16-bit byte count.
constexpr uint16_t kFileWholeRest = 2304;
constexpr uint16_t kXmsPiece = 2048;

pc::Memory& Mem() {
    return pc::TheMemory();
}

uint16_t McbSize(uint16_t mcb) {
    return Mem().Word({mcb, 3});
}
uint16_t McbOwner(uint16_t mcb) {
    return Mem().Word({mcb, 1});
}
uint8_t McbType(uint16_t mcb) {
    return Mem().Byte({mcb, 0});
}

// The chain of memory control blocks from first; false when it is broken.
bool Chain(uint16_t first, std::vector<uint16_t>& mcbs) {
    // Each control block is followed by its data, so the next one lies size + 1 paragraphs on. The
    // walk stops at a 'Z' block, and a wrong type byte or reaching segment 0xA000 without a 'Z'
    // counts as broken. The segment is held in 32 bits so that a huge size runs past the limit
    // instead of wrapping round to low memory.
    mcbs.clear();
    uint32_t seg = first;
    while (seg < 0xA000 && mcbs.size() < 0x4000) {
        uint8_t type = McbType(uint16_t(seg));
        if (type != 'M' && type != 'Z') return false;
        mcbs.push_back(uint16_t(seg));
        if (type == 'Z') return true;
        seg += uint32_t(McbSize(uint16_t(seg))) + 1;
    }
    return false;
}

uint16_t FirstMcb(uint16_t psp) {
    uint16_t first = doscall::FirstMemoryBlock();
    std::vector<uint16_t> mcbs;
    // Without a usable list of lists the walk starts at the door's own block.
    if (first == 0 || !Chain(first, mcbs)) return uint16_t(psp - 1);
    return first;
}

// Copies paragraphs between two places of the PC's memory.
void CopyParagraphs(FarPtr to, FarPtr from, uint32_t paragraphs) {
    // The whole source is read before anything is written, so overlapping ranges do no harm.
    std::vector<uint8_t> buf(size_t(paragraphs) * 16);
    Mem().Read(from, buf.data(), buf.size());
    Mem().Write(to, buf.data(), buf.size());
}

// Decodes a five-byte far jump: opcode 0xEA, then the offset, then the segment. Any other opcode
// gives an empty pointer.
FarPtr JumpTarget(FarPtr at) {
    if (Mem().Byte(at) != 0xEA) return {};
    return {Mem().Word(at + 3), Mem().Word(at + 1)};
}

void WriteJump(FarPtr at, FarPtr to) {
    Mem().SetByte(at, 0xEA);
    Mem().SetWord(at + 1, to.off);
    Mem().SetWord(at + 3, to.seg);
}

// A far call to the kernel's code at at, which jumps on to its entry; false when it failed
// (carry) or nothing is there to jump to.
bool Jump(FarPtr at, uint16_t psp) {
    if (JumpTarget(at).IsNil()) return false;
    Registers r;
    r.ds = r.es = psp;
    r.SetCarry(true);  // stays set where the jump leads to no code
    pc::CallFar(at, r);
    return !r.Carry();
}

// The stream of the store, positioned in bytes; every piece is whole paragraphs.
class StoreStream {
  public:
    // Method and handle come from the PSP segment, so WriteSwapState must have run first.
    explicit StoreStream(uint16_t psp) : psp_(psp) {
        method_ = Mem().Byte({psp, k::kMethod});
        handle_ = Mem().Word({psp, k::kStoreHandle});
    }
    // SwapOut closes the swap file, so on the way back the recorded handle is stale and SwapInBody
    // supplies a fresh one.
    void SetFileHandle(uint16_t h) { handle_ = h; }
    bool Transfer(FarPtr memory, uint32_t paragraphs, bool write);

  private:
    bool Ems(FarPtr memory, uint32_t paragraphs, bool write);
    bool Xms(FarPtr memory, uint32_t paragraphs, bool write);
    bool File(FarPtr memory, uint32_t paragraphs, bool write);

    uint16_t psp_;
    uint8_t method_;
    uint16_t handle_;
    // Used by EMS and XMS only; a file relies on the handle's own position. It advances even after
    // a failed transfer, so a stream must be abandoned on the first error.
    uint32_t position_ = 0;  // paragraphs
};

// Pieces carry no headers in the store, so reading must repeat the sizes and the order of writing
// exactly. An unknown method fails.
bool StoreStream::Transfer(FarPtr memory, uint32_t paragraphs, bool write) {
    bool ok = method_ == swapmethod::kEms    ? Ems(memory, paragraphs, write)
              : method_ == swapmethod::kXms  ? Xms(memory, paragraphs, write)
              : method_ == swapmethod::kFile ? File(memory, paragraphs, write)
                                             : false;
    position_ += paragraphs;
    return ok;
}

bool StoreStream::Ems(FarPtr memory, uint32_t paragraphs, bool write) {
    uint16_t frame = Mem().Word({psp_, k::kEmsFrame});
    uint32_t pos = position_;
    uint16_t seg = memory.seg;
    while (paragraphs > 0) {
        // Only one 16 KB page is mapped at a time, so a piece ends at the page boundary. At
        // position 1500 this gives page 1, paragraph 476 within it, and at most 548 paragraphs
        // before page 2 has to be mapped.
        uint16_t page = uint16_t(pos / kEmsPageParagraphs);
        uint16_t within = uint16_t(pos % kEmsPageParagraphs);
        uint32_t n = std::min<uint32_t>(paragraphs, kEmsPageParagraphs - within);
        if (doscall::ems::Map(handle_, page) != 0) return false;
        FarPtr in_frame{uint16_t(frame + within), 0};
        if (write)
            CopyParagraphs(in_frame, {seg, memory.off}, n);
        else
            CopyParagraphs({seg, memory.off}, in_frame, n);
        seg = uint16_t(seg + n);
        pos += n;
        paragraphs -= n;
    }
    return true;
}

bool StoreStream::Xms(FarPtr memory, uint32_t paragraphs, bool write) {
    FarPtr entry = Mem().Far({psp_, k::kXmsEntry});
    FarPtr move{psp_, k::kXmsMove};
    uint32_t pos = position_;
    uint16_t seg = memory.seg;
    while (paragraphs > 0) {
        uint32_t n = std::min<uint32_t>(paragraphs, kXmsPiece);
        // For XMS, handle 0 means conventional memory and its offset field then holds a
        // segment:offset pair; for a real handle the field is a linear byte offset. The move
        // structure is the length, source handle, source offset, target handle and target offset,
        // at bytes 0, 4, 6, 10 and 12.
        uint32_t conventional = (uint32_t(seg) << 16) | memory.off;
        Mem().SetDword(move, n * 16);
        Mem().SetWord(move + 4, write ? 0 : handle_);
        Mem().SetDword(move + 6, write ? conventional : pos * 16);
        Mem().SetWord(move + 10, write ? handle_ : 0);
        Mem().SetDword(move + 12, write ? pos * 16 : conventional);
        if (!doscall::xms::Move(entry, move)) return false;
        seg = uint16_t(seg + n);
        pos += n;
        paragraphs -= n;
    }
    return true;
}

bool StoreStream::File(FarPtr memory, uint32_t paragraphs, bool write) {
    uint16_t seg = memory.seg;
    while (paragraphs > 0) {
        // 5000 paragraphs go as 2048, 2048 and 904, while 2200 go in one piece rather than leaving
        // a small tail.
        uint32_t n = paragraphs < kFileWholeRest ? paragraphs : kFilePiece;
        uint16_t count = uint16_t(n * 16), done = 0;
        FarPtr at{seg, memory.off};
        uint16_t error = write ? doscall::Write(handle_, at, count, done)
                               : doscall::Read(handle_, at, count, done);
        // DOS reports a full disk on writing, or the end of the file on reading, as a short count
        // without an error, so the count must be checked too.
        if (error || done != count) return false;
        seg = uint16_t(seg + n);
        paragraphs -= n;
    }
    return true;
}

// EMS pages and XMS blocks are given back; a swap file is closed and deleted by its caller.
void FreeStoreOf(uint8_t method, uint16_t handle, FarPtr xms_entry) {
    if (method == swapmethod::kEms)
        doscall::ems::Release(handle);
    else if (method == swapmethod::kXms)
        doscall::xms::Release(xms_entry, handle);
}

// Works only from the state in the PSP segment, since the door's own data may be swapped out. A
// swap file must already be closed here, because it is only deleted.
void FreeStoreFromKernel(uint16_t psp) {
    uint8_t method = Mem().Byte({psp, k::kMethod});
    uint16_t handle = Mem().Word({psp, k::kStoreHandle});
    if (method == swapmethod::kEms)
        doscall::ems::Release(handle);
    else if (method == swapmethod::kXms)
        doscall::xms::Release(Mem().Far({psp, k::kXmsEntry}), handle);
    else if (method == swapmethod::kFile)
        doscall::DeleteAt({psp, k::kSwapFile});
}

// Splits the free block that holds the address so that a block starts there, joins the free
// blocks that follow until it is large enough, splits off the rest and gives it to the PSP.
bool Recreate(uint16_t psp, const SwapDescriptor& d) {
    std::vector<uint16_t> mcbs;
    if (!Chain(Mem().Word({psp, k::kFirstMcb}), mcbs)) return false;
    uint16_t holder = 0;
    // A block covers its control block and its data, from mcb to mcb + size inclusive. The wanted
    // address may therefore be the block's own start or even its last paragraph.
    for (uint16_t mcb : mcbs)
        if (mcb <= d.mcb && uint32_t(d.mcb) <= uint32_t(mcb) + McbSize(mcb)) holder = mcb;
    // If the child left something allocated at this address, the block cannot return to its old
    // place. The failure travels back through the carry flag and KernelMain ends the program.
    if (holder == 0 || McbOwner(holder) != 0) return false;
    pc::Memory& mem = Mem();
    if (holder != d.mcb) {
        // Example: a free block at 0x2000 of size 0x500 ends at 0x2500. For a block wanted at
        // 0x2100 the new one gets size 0x400 and the old one keeps 0xFF, the missing paragraph
        // being the new control block. The new block inherits the type, so a 'Z' stays at the end
        // of the chain.
        uint16_t end = uint16_t(holder + McbSize(holder));  // its last paragraph
        mem.SetByte({d.mcb, 0}, McbType(holder));
        mem.SetWord({d.mcb, 1}, 0);
        mem.SetWord({d.mcb, 3}, uint16_t(end - d.mcb));
        mem.SetByte({holder, 0}, 'M');
        mem.SetWord({holder, 3}, uint16_t(d.mcb - holder - 1));
    }
    while (McbSize(d.mcb) < d.size && McbType(d.mcb) == 'M') {
        uint16_t next = uint16_t(d.mcb + McbSize(d.mcb) + 1);
        if (McbOwner(next) != 0 || (McbType(next) != 'M' && McbType(next) != 'Z')) break;
        // The neighbour's control block becomes data as well, hence the extra 1: sizes 0x100 and
        // 0x80 join to 0x181. Its type is taken over so that the chain still ends where it did.
        mem.SetWord({d.mcb, 3}, uint16_t(McbSize(d.mcb) + McbSize(next) + 1));
        mem.SetByte({d.mcb, 0}, McbType(next));
    }
    if (McbSize(d.mcb) < d.size) return false;
    if (McbSize(d.mcb) > d.size) {
        // With 0x400 paragraphs at 0x2100 and 0x80 wanted, the free rest starts at 0x2181 with
        // size 0x37F. Its type must be copied before the block in front is marked 'M'.
        uint16_t rest = uint16_t(d.mcb + d.size + 1);
        mem.SetByte({rest, 0}, McbType(d.mcb));
        mem.SetWord({rest, 1}, 0);
        mem.SetWord({rest, 3}, uint16_t(McbSize(d.mcb) - d.size - 1));
        for (uint16_t i = 5; i < 16; ++i) mem.SetByte({rest, i}, 0);
        mem.SetByte({d.mcb, 0}, 'M');
        mem.SetWord({d.mcb, 3}, d.size);
    }
    mem.SetWord({d.mcb, 1}, psp);
    // KernelMain zeroed the PSP's environment pointer when it freed this block, so it is set again
    // once the block exists.
    if (uint16_t(d.mcb + 1) == mem.Word({psp, k::kEnvBlock}))
        mem.SetWord({psp, doscall::psp::kEnvironment}, uint16_t(d.mcb + 1));
    return true;
}

// The swap-in code: the main block's data, then each further block after its descriptor.
bool SwapInBody(uint16_t psp) {
    pc::Memory& mem = Mem();
    StoreStream stream(psp);
    uint8_t method = mem.Byte({psp, k::kMethod});
    if (method == swapmethod::kFile) {
        uint16_t handle = 0;
        if (doscall::OpenAt({psp, k::kSwapFile}, 0, handle)) return false;
        stream.SetFileHandle(handle);
        // The close below takes the handle from the PSP segment, so the newly opened one must be
        // recorded there.
        mem.SetWord({psp, k::kStoreHandle}, handle);
    }
    FarPtr desc{psp, k::kDescriptor};
    SwapDescriptor d = SwapDescriptor::Load(desc);
    bool ok = stream.Transfer({uint16_t(psp + k::kParagraphs), 0}, d.paragraphs, false);
    while (ok && d.following > 0) {
        ok = stream.Transfer(desc, 1, false);
        if (!ok) break;
        d = SwapDescriptor::Load(desc);
        FarPtr recreate{psp, mem.Word({psp, k::kRecreate})};
        // The recreate handler takes its descriptor from the PSP segment, so it must be loaded
        // there first. The transfer starts at the control block itself, so the saved header
        // replaces the one just built.
        ok = Jump(recreate, psp) && stream.Transfer({d.mcb, 0}, d.paragraphs, false);
    }
    if (method == swapmethod::kFile) doscall::Close(mem.Word({psp, k::kStoreHandle}));
    // Page 0xFFFF unmaps the window. This has to happen while the handle still exists, before the
    // store is released.
    if (method == swapmethod::kEms) doscall::ems::Map(mem.Word({psp, k::kStoreHandle}), 0xFFFF);
    FreeStoreFromKernel(psp);
    return ok;
}

KernelEntries g_entries;

// What the door does when it cannot come back: the program ends with level 255. The
// handles and the PSP are put back first, so that the exit procedures still work.
[[noreturn]] void CannotComeBack(uint16_t psp) {
    pc::Memory& mem = Mem();
    mem.SetWord({psp, doscall::psp::kHandleCount}, mem.Word({psp, k::kHandleCount}));
    mem.SetFar({psp, doscall::psp::kHandleTable}, mem.Far({psp, k::kHandlePtr}));
    FarPtr table = mem.Far({psp, doscall::psp::kHandleTable});
    for (uint16_t i = 0; i < 20; ++i)
        mem.SetByte(table + i, mem.Byte({psp, uint16_t(k::kHandles + i)}));
    pc::TheCpu().SetVector(0, mem.Far({psp, k::kInt0}));
    BoardLog("the door could not be brought back into memory after a child program (level 255)");
    pc::rt::Halt(255);
}

// Runs the child and brings the door back, using only state in the PSP segment and the block
// chain. Returning means that the door is complete again; every failure to restore it ends in
// CannotComeBack. A failed EXEC is not such a failure: its registers are recorded and the door
// still returns.
void KernelMain(uint16_t psp) {
    pc::Memory& mem = Mem();
    SwapDescriptor main = SwapDescriptor::Load({psp, k::kDescriptor});
    uint16_t keep = mem.Word({psp, k::kEnvKeep});

    // The environment copy is already in place right after the kernel.
    doscall::Resize(psp, uint16_t(k::kParagraphs + mem.Word({psp, k::kEnvParagraphs})));
    std::vector<uint16_t> mcbs;
    Chain(mem.Word({psp, k::kFirstMcb}), mcbs);
    for (uint16_t mcb : mcbs) {
        // The main block has just been shrunk and must stay, foreign blocks are not the door's to
        // free, and a kept environment was never written to the store.
        if (mcb == main.mcb || McbOwner(mcb) != psp || uint16_t(mcb + 1) == keep) continue;
        doscall::Free(uint16_t(mcb + 1));
        // Without this the PSP would point to an environment in memory that the child may reuse.
        if (uint16_t(mcb + 1) == mem.Word({psp, doscall::psp::kEnvironment}))
            mem.SetWord({psp, doscall::psp::kEnvironment}, 0);
    }

    Registers x = doscall::Exec({psp, k::kProgram}, {psp, k::kExecBlock});
    mem.SetWord({psp, k::kExecAx}, x.ax);
    mem.SetWord({psp, k::kExecFlags}, x.flags);

    FarPtr table = mem.Far({psp, doscall::psp::kHandleTable});
    // Slots 5 to 10 are restored first, because a saved copy whose handle number falls in that
    // range can only be reached through them.
    for (uint16_t i = 0; i < 6; ++i)
        mem.SetByte(table + uint16_t(5 + i), mem.Byte({psp, uint16_t(k::kEntries5 + i)}));
    for (uint16_t h = 0; h < 3; ++h) {
        uint16_t copy = mem.Word({psp, uint16_t(k::kStdCopies + 2 * h)});
        // 0xFFFF marks a standard handle without a saved copy. The others are duplicated back onto
        // 0 to 2, and the copy is then closed so that it does not use up a handle.
        if (copy == 0xFFFF) continue;
        doscall::ForceDuplicate(copy, h);
        doscall::Close(copy);
    }

    // The main block must have its full size before data is read into it. Growing fails when the
    // child left memory in use behind the kernel; the store is then released here, since no
    // swap-in will do it.
    if (doscall::Resize(psp, main.size)) {
        FreeStoreFromKernel(psp);
        CannotComeBack(psp);
    }
    if (!Jump({psp, k::kSwapInCode}, psp)) CannotComeBack(psp);
}

}  // namespace

// Fills exactly one paragraph, five words and six zero bytes, because the store moves whole
// paragraphs. Load must use the same offsets.
void SwapDescriptor::Store(FarPtr at) const {
    pc::Memory& mem = Mem();
    mem.SetWord(at, mcb);
    mem.SetWord(at + 2, size);
    mem.SetWord(at + 4, offset);
    mem.SetWord(at + 6, paragraphs);
    mem.SetWord(at + 8, following);
    for (uint16_t i = 10; i < 16; ++i) mem.SetByte(at + i, 0);
}

SwapDescriptor SwapDescriptor::Load(FarPtr at) {
    const pc::Memory& mem = Mem();
    return {mem.Word(at), mem.Word(at + 2), mem.Word(at + 4), mem.Word(at + 6), mem.Word(at + 8)};
}

bool PlanSwap(uint16_t flags, SwapPlan& plan) {
    plan = {};
    uint16_t psp = doscall::Call(0x6200).bx;
    plan.psp = psp;
    plan.first_mcb = FirstMcb(psp);
    plan.door_mcb = uint16_t(psp - 1);
    plan.door_size = McbSize(plan.door_mcb);
    plan.env_block = Mem().Word({psp, doscall::psp::kEnvironment});
    if (flags & swapflag::kKeepEnvironment) plan.env_keep = plan.env_block;
    if (plan.door_size <= k::kParagraphs) return false;
    std::vector<uint16_t> mcbs;
    if (!Chain(plan.first_mcb, mcbs)) return false;
    plan.total = plan.door_size - k::kParagraphs;
    for (uint16_t mcb : mcbs) {
        if (mcb == plan.door_mcb || McbOwner(mcb) != psp) continue;
        if (plan.env_keep && uint16_t(mcb + 1) == plan.env_keep) continue;
        plan.others.push_back(mcb);
        plan.total += uint32_t(McbSize(mcb)) + 2;
    }
    return std::find(mcbs.begin(), mcbs.end(), plan.door_mcb) != mcbs.end();
}

namespace {

pc::FarPtr g_data{};
pc::FarPtr g_scratch{};  // a name buffer in the door's own data, for DOS calls

bool EmsPresent() {
    FarPtr v = pc::TheCpu().Vector(0x67);
    char name[8];
    Mem().Read({v.seg, 10}, name, 8);
    return std::memcmp(name, "EMMXXXX0", 8) == 0;
}

bool PrepareEms(const SwapPlan& plan, SwapStore& store) {
    if (!EmsPresent()) return false;
    if (doscall::ems::Status() != 0) return false;
    uint8_t version = 0;
    if (doscall::ems::Version(version) != 0 || version < 0x30) return false;
    uint16_t frame = 0, handle = 0;
    if (doscall::ems::Frame(frame) != 0) return false;
    // Rounded up to whole pages: 2500 paragraphs need 3.
    uint16_t pages = uint16_t((plan.total + kEmsPageParagraphs - 1) / kEmsPageParagraphs);
    if (doscall::ems::Allocate(pages, handle) != 0) return false;
    store.method = swapmethod::kEms;
    store.handle = handle;
    store.ems_frame = frame;
    return true;
}

bool PrepareXms(const SwapPlan& plan, SwapStore& store) {
    FarPtr entry = doscall::xms::Entry();
    uint16_t handle = 0;
    // XMS is allocated in kilobytes, 64 paragraphs each, rounded up: 1000 paragraphs need 16.
    if (entry.IsNil() || !doscall::xms::Allocate(entry, uint16_t((plan.total + 63) / 64), handle))
        return false;
    store.method = swapmethod::kXms;
    store.handle = handle;
    store.xms_entry = entry;
    return true;
}

// Overwrites the scratch name buffer, so the name is passed as a string and not read from there.
void CloseAndDelete(uint16_t handle, const std::string& name) {
    doscall::Close(handle);
    Mem().WriteAsciiz(g_scratch, name);
    doscall::DeleteAt(g_scratch);
}

bool PrepareFile(uint16_t flags, const SwapPlan& plan, const std::string& file_name,
                 SwapStore& store) {
    // For a unique name DOS appends its own file name to the path, so 13 characters are kept free
    // for it.
    if (file_name.size() > k::kFileSwapNameMax - ((flags & swapflag::kUniqueName) ? 13 : 0))
        return false;
    Mem().WriteAsciiz(g_scratch, file_name);
    uint16_t handle = 0;
    if (doscall::CreateAt(g_scratch, (flags & swapflag::kHidden) ? 0x02 : 0x00,
                          flags & swapflag::kUniqueName, handle))
        return false;
    // Read back because DOS has completed a unique name in the buffer; every later delete or
    // reopening needs the full name.
    std::string name = Mem().ReadAsciiz(g_scratch, k::kFileSwapNameMax);
    bool preallocate = !(flags & swapflag::kNeverPreallocate);
    if (preallocate && (flags & swapflag::kNoPreallocateRemote)) {
        bool remote = false;
        // If the query itself fails, the file is treated as local and is still preallocated.
        if (!doscall::IsRemote(handle, remote) && remote) preallocate = false;
    }
    if (preallocate) {
        // Writing one byte at the last position makes the file its full size, so a full disk shows
        // up now and not halfway through SwapOut. For 1000 paragraphs that is offset 15999. The
        // position must then return to 0, because the pieces are written in sequence from wherever
        // the handle stands.
        uint32_t last = plan.total * 16 - 1;
        uint16_t done = 0;
        bool ok = !doscall::SeekTo(handle, last) && !doscall::Write(handle, g_scratch, 1, done) &&
                  done == 1 && !doscall::SeekTo(handle, 0);
        if (!ok) {
            CloseAndDelete(handle, name);
            return false;
        }
    }
    store.method = swapmethod::kFile;
    store.handle = handle;
    store.file = name;
    return true;
}

}  // namespace

// Returns 0 with the store filled in, -1 when no permitted method works, and -2 when the kernel's
// entries lie inside the resident area. A failing method falls through to the next.
int16_t PrepareSwapStore(uint16_t flags, const SwapPlan& plan, const std::string& file_name,
                         SwapStore& store) {
    store = {};
    if (!KernelOutsideResidentArea(plan.psp)) return -2;
    bool xms_first = flags & swapflag::kXmsFirst;
    for (int i = 0; i < 2; ++i) {
        // The first turn is EMS unless XMS is preferred, and the second is the other one. The file
        // comes last whatever the flags say.
        bool ems_turn = (i == 0) != xms_first;
        if (ems_turn && (flags & swapflag::kEms) && PrepareEms(plan, store)) return 0;
        if (!ems_turn && (flags & swapflag::kXms) && PrepareXms(plan, store)) return 0;
    }
    if ((flags & swapflag::kFile) && PrepareFile(flags, plan, file_name, store)) return 0;
    return -1;
}

// For a store whose swap file is still open. Once SwapOut has succeeded and closed the file,
// FreeSwappedStore applies instead.
void FreeSwapStore(const SwapStore& store) {
    if (store.method == swapmethod::kFile) {
        CloseAndDelete(store.handle, store.file);
        return;
    }
    FreeStoreOf(store.method, store.handle, store.xms_entry);
}

void WriteSwapState(const SwapStore& store, const SwapPlan& plan) {
    pc::Memory& mem = Mem();
    uint16_t psp = plan.psp;
    mem.SetFar({psp, k::kXmsEntry}, store.xms_entry);
    mem.SetWord({psp, k::kFirstMcb}, plan.first_mcb);
    mem.SetWord({psp, k::kDoorMcb}, plan.door_mcb);
    mem.SetWord({psp, k::kEnvBlock}, plan.env_block);
    mem.SetWord({psp, k::kEnvKeep}, plan.env_keep);
    mem.SetWord({psp, k::kEmsFrame}, store.ems_frame);
    mem.SetWord({psp, k::kStoreHandle}, store.handle);
    mem.SetWord({psp, k::kOtherBlocks}, uint16_t(plan.others.size()));
    mem.SetByte({psp, k::kMethod}, store.method);
    // Clearing the whole field first leaves nothing of an earlier, longer name behind the new one.
    for (uint16_t i = 0; i < 81; ++i) mem.SetByte({psp, uint16_t(k::kSwapFile + i)}, 0);
    mem.WriteAsciiz({psp, k::kSwapFile}, store.file.substr(0, k::kFileSwapNameMax));
    // The kernel's paragraphs stay in memory, so the main block's data is its size less the
    // kernel. The full size is kept as well, for growing the block back.
    SwapDescriptor main{plan.door_mcb, plan.door_size, k::kMainDataOffset,
                        uint16_t(plan.door_size - k::kParagraphs), uint16_t(plan.others.size())};
    main.Store({psp, k::kDescriptor});
}

int16_t SwapOut(const SwapPlan& plan) {
    uint16_t psp = plan.psp;
    pc::Memory& mem = Mem();
    SwapDescriptor main = SwapDescriptor::Load({psp, k::kDescriptor});
    StoreStream stream(psp);
    // Gives the store back from the state in the PSP segment and restores the main descriptor,
    // which the loop below may have overwritten. The door's memory is only read by SwapOut, so the
    // door can carry on after a failure.
    auto fail = [&](int16_t code) {
        uint8_t method = mem.Byte({psp, k::kMethod});
        std::string file = mem.ReadAsciiz({psp, k::kSwapFile}, k::kFileSwapNameMax);
        if (method == swapmethod::kFile)
            CloseAndDelete(mem.Word({psp, k::kStoreHandle}), file);
        else
            FreeStoreOf(method, mem.Word({psp, k::kStoreHandle}), mem.Far({psp, k::kXmsEntry}));
        main.Store({psp, k::kDescriptor});
        return code;
    };
    std::vector<uint16_t> mcbs;
    if (!Chain(plan.first_mcb, mcbs)) return fail(swapresult::kChainBroken);
    // The plan was made earlier, so each block is checked against the chain as it stands now; one
    // that has vanished or changed owner counts as a broken chain.
    for (uint16_t mcb : plan.others)
        if (std::find(mcbs.begin(), mcbs.end(), mcb) == mcbs.end() || McbOwner(mcb) != psp)
            return fail(swapresult::kChainBroken);
    if (!stream.Transfer({uint16_t(psp + k::kParagraphs), 0}, main.paragraphs, true))
        return fail(swapresult::kWriteFailed);
    FarPtr desc{psp, k::kDescriptor};
    for (size_t i = 0; i < plan.others.size(); ++i) {
        uint16_t mcb = plan.others[i];
        // The extra paragraph takes in the control block, and the count of blocks still to come
        // falls to 0 for the last one, which ends the swap-in.
        SwapDescriptor d{mcb, McbSize(mcb), 0, uint16_t(McbSize(mcb) + 1),
                         uint16_t(plan.others.size() - i - 1)};
        d.Store(desc);
        if (!stream.Transfer(desc, 1, true) || !stream.Transfer({mcb, 0}, d.paragraphs, true))
            return fail(swapresult::kWriteFailed);
    }
    // KernelMain and SwapInBody both start from the main descriptor, so it has to be back in the
    // slot when the kernel runs.
    main.Store(desc);
    uint8_t method = mem.Byte({psp, k::kMethod});
    // The file is closed before the child runs and SwapInBody opens it again by name. EMS keeps
    // its handle and only has its page unmapped.
    if (method == swapmethod::kFile)
        doscall::Close(mem.Word({psp, k::kStoreHandle}));
    else if (method == swapmethod::kEms)
        doscall::ems::Map(mem.Word({psp, k::kStoreHandle}), 0xFFFF);
    return 0;
}

void FreeSwappedStore(uint16_t psp) {
    FreeStoreFromKernel(psp);
}

void InstallKernelEntries() {
    pc::Cpu& cpu = pc::TheCpu();
    g_entries.main = cpu.AddHandler([](Registers& r) { KernelMain(r.ds); });
    g_entries.recreate = cpu.AddHandler([](Registers& r) {
        r.SetCarry(!Recreate(r.ds, SwapDescriptor::Load({r.ds, k::kDescriptor})));
    });
    for (FarPtr& e : g_entries.swap_in)
        e = cpu.AddHandler([](Registers& r) { r.SetCarry(!SwapInBody(r.ds)); });
    g_data = pc::rt::ProgramData(kLauncherDataSize);
    g_scratch = g_data + 48 + 256;
}

pc::FarPtr LauncherData() {
    return g_data;
}

bool KernelOutsideResidentArea(uint16_t psp) {
    // Compares linear addresses, since different segment:offset pairs can name the same byte. The
    // end is exclusive: an entry right behind the kernel counts as outside.
    uint32_t from = uint32_t(psp) * 16, to = uint32_t(psp + k::kParagraphs) * 16;
    auto outside = [&](FarPtr e) { return e.Linear() < from || e.Linear() >= to; };
    bool ok = outside(g_entries.main) && outside(g_entries.recreate);
    for (FarPtr e : g_entries.swap_in) ok = ok && outside(e);
    return ok;
}

void WriteKernelCode(uint16_t psp, uint8_t method) {
    pc::Memory& mem = Mem();
    // The clearing stops short of the environment size field, so that value survives.
    for (uint16_t i = k::kCommonCode; i < k::kEnvParagraphs; ++i) mem.SetByte({psp, i}, 0);
    WriteJump({psp, k::kCommonCode}, g_entries.main);
    // Each far jump takes five bytes, so the main entry is at +0, recreate at +5 and the IRET at
    // +10. EnterKernel and the recreate pointer depend on these distances.
    WriteJump({psp, uint16_t(k::kCommonCode + 5)}, g_entries.recreate);
    mem.SetByte({psp, uint16_t(k::kCommonCode + 10)}, 0xCF);  // IRET, for interrupt 0
    mem.SetWord({psp, k::kRecreate}, uint16_t(k::kCommonCode + 5));
    int index = method == swapmethod::kEms ? 0 : method == swapmethod::kXms ? 1 : 2;
    // Method 0 gets no swap-in jump.
    if (method) WriteJump({psp, k::kSwapInCode}, g_entries.swap_in[index]);
}

void EnterKernel(uint16_t psp) {
    pc::Memory& mem = Mem();
    // The door's code is host code with a stack of its own; the kernel's stack pointer is
    // what a child would find.
    mem.SetDword({psp, k::kDoorStack}, 0);
    mem.SetWord({psp, k::kKernelSp}, k::kStackTop);
    pc::Cpu& cpu = pc::TheCpu();
    mem.SetFar({psp, k::kInt0}, cpu.Vector(0));
    cpu.SetVector(0, {psp, uint16_t(k::kCommonCode + 10)});
    Jump({psp, k::kCommonCode}, psp);
}
