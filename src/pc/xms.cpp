/*
 * Serves extended memory to the emulated program from host memory. Int2F announces the driver and
 * gives an entry address whose handler runs Call, which allocates, frees and moves blocks kept in
 * a map by handle. Free memory is worked out from that map, so there is no second count to keep in
 * step.
 */
#include "pc/xms.h"

#include <cstring>

namespace pc {

namespace {

constexpr uint16_t kHandleLimit = 64;

}  // namespace

Xms::Xms(Memory& mem, Cpu& cpu, uint32_t kb)
    : mem_(mem), total_kb_(kb), entry_(cpu.AddHandler([this](Registers& r) { Call(r); })) {}

bool Xms::Int2F(Registers& r) {
    if (r.ax == 0x4300) {
        r.set_al(0x80);
        return true;
    }
    if (r.ax == 0x4310) {
        r.es = entry_.seg;
        r.bx = entry_.off;
        return true;
    }
    return false;
}

uint32_t Xms::FreeKb() const {
    uint32_t used = 0;
    // The sum cannot pass the total, because an allocation is refused when it exceeds what is
    // free.
    for (auto& [h, block] : blocks_) used += uint32_t(block.size() / 1024);
    return total_kb_ - used;
}

uint8_t* Xms::Range(uint16_t handle, uint32_t offset, uint32_t length, bool& bad_handle) {
    bad_handle = false;
    if (handle == 0) {
        // Conventional memory: the offset is a real-mode address, segment in the high word.
        uint32_t linear = FarPtr{uint16_t(offset >> 16), uint16_t(offset)}.Linear();
        // The sum is made in 64 bits so that a huge length cannot wrap round and pass the check.
        if (uint64_t(linear) + length > Memory::kSize) return nullptr;
        return mem_.Linear(linear);
    }
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) {
        bad_handle = true;
        return nullptr;
    }
    if (uint64_t(offset) + length > it->second.size()) return nullptr;
    return it->second.data() + offset;
}

// The descriptor is 16 bytes: length, then handle and offset of the source, then the same for the
// destination.
uint8_t Xms::Move(FarPtr d) {
    uint32_t length = mem_.Dword(d);
    uint16_t src_handle = mem_.Word(d + 4);
    uint32_t src_offset = mem_.Dword(d + 6);
    uint16_t dst_handle = mem_.Word(d + 10);
    uint32_t dst_offset = mem_.Dword(d + 12);
    if (length & 1) return xmserr::kInvalidLength;
    bool bad = false;
    uint8_t* src = Range(src_handle, src_offset, length, bad);
    if (bad) return xmserr::kInvalidSourceHandle;
    if (!src) return xmserr::kInvalidSourceOffset;
    uint8_t* dst = Range(dst_handle, dst_offset, length, bad);
    if (bad) return xmserr::kInvalidDestHandle;
    if (!dst) return xmserr::kInvalidDestOffset;
    // Both ranges may lie in one block and overlap, which memmove allows.
    if (length) std::memmove(dst, src, length);
    return 0;
}

void Xms::Call(Registers& r) {
    uint8_t error = 0;
    switch (r.ah()) {
        case 0x00:
            r.ax = 0x0300;  // version 3.00
            r.bx = 0x0100;
            r.dx = 0;  // no high memory area
            return;
        case 0x08: {
            uint32_t free = FreeKb();
            // The answer is 16 bits wide, so more than 65535 KB is reported as 65535.
            r.ax = uint16_t(free > 0xFFFF ? 0xFFFF : free);
            r.dx = r.ax;
            r.set_bl(free == 0 ? xmserr::kOutOfMemory : 0);
            return;
        }
        case 0x09: {
            // Handle 0 means conventional memory, so numbering starts at 1 and takes the lowest
            // free number up to 63.
            uint16_t h = 1;
            while (h < kHandleLimit && blocks_.count(h)) ++h;
            if (r.dx > FreeKb())
                error = xmserr::kOutOfMemory;
            else if (h == kHandleLimit)
                error = xmserr::kOutOfHandles;
            else {
                // DX is still the size here; it becomes the handle afterwards.
                blocks_[h].assign(size_t(r.dx) * 1024, 0);
                r.dx = h;
            }
            break;
        }
        case 0x0A:
            if (!blocks_.erase(r.dx)) error = xmserr::kInvalidHandle;
            break;
        case 0x0B:
            error = Move({r.ds, r.si});
            break;
        default:
            error = xmserr::kNotImplemented;
            break;
    }
    r.ax = error ? 0 : 1;
    if (error) r.set_bl(error);
}

}  // namespace pc
