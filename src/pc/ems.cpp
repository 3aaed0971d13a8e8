/*
 * Serves INT 67h calls by copying 16 KB pages between per-handle host storage and four windows in
 * guest memory. The constructor plants the device header and routes the vector to Int67, which
 * dispatches on AH to the allocate, map and release methods and puts their status back in AH.
 * While a page is mapped, the window holds its current bytes and the storage may be stale, so a
 * remap saves the old page before loading the new one.
 */
#include "pc/ems.h"

#include <algorithm>
#include <cstring>

namespace pc {

namespace {

// Exclusive bound: the search hands out 1 to 254, and reaching 255 means no handle is left.
constexpr uint16_t kHandleLimit = 255;
constexpr uint16_t kEntryOffset = 0x0012;  // just past the device header

}  // namespace

// The size rounds down to whole pages: 1000 KB gives 62.
Ems::Ems(Memory& mem, Cpu& cpu, uint32_t kb)
    : mem_(mem), total_pages_(uint16_t(std::min<uint32_t>(kb / 16, 0x7FFF))) {
    // A character device header: no next driver, the attribute word, and the name that the
    // programs compare.
    FarPtr header{kDeviceSegment, 0};
    mem_.SetFar(header, {0xFFFF, 0xFFFF});
    mem_.SetWord(header + 4, 0xC000);
    mem_.SetWord(header + 6, kEntryOffset);
    mem_.SetWord(header + 8, kEntryOffset);
    mem_.Write(header + 10, "EMMXXXX0", 8);
    FarPtr entry{kDeviceSegment, kEntryOffset};
    cpu.AddHandlerAt(entry, [this](Registers& r) { Int67(r); });
    cpu.SetVector(0x67, entry);
    // Indexing creates an empty entry, so handle 0 passes the lookups though it was never
    // allocated.
    handles_[0];
}

uint16_t Ems::FreePages() const {
    uint32_t used = 0;
    for (auto& [h, pages] : handles_) used += uint32_t(pages.size() / kPageBytes);
    return uint16_t(total_pages_ - used);
}

void Ems::SaveWindow(int physical) {
    Mapping& m = frame_[physical];
    if (!m.mapped) return;
    auto it = handles_.find(m.handle);
    if (it != handles_.end() && size_t(m.page + 1) * kPageBytes <= it->second.size())
        std::memcpy(it->second.data() + size_t(m.page) * kPageBytes, Window(physical), kPageBytes);
}

uint8_t Ems::Allocate(uint16_t pages, uint16_t& handle) {
    if (pages == 0) return emserr::kZeroPages;
    // Tested before the free count, so a request that could never fit gets its own status.
    if (pages > total_pages_) return emserr::kNotEnoughPages;
    if (pages > FreePages()) return emserr::kNotEnoughFreePages;
    uint16_t h = 1;
    while (h < kHandleLimit && handles_.count(h)) ++h;
    if (h == kHandleLimit) return emserr::kNoHandles;
    handles_[h].assign(size_t(pages) * kPageBytes, 0);
    handle = h;
    return emserr::kOk;
}

// A window shows its page's bytes directly; the storage is brought up to date when the window
// is given to another page, so the program's writes into the frame are what the page holds.
uint8_t Ems::Map(uint8_t physical, uint16_t logical, uint16_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return emserr::kInvalidHandle;
    if (physical >= kPhysicalPages) return emserr::kPhysicalPageRange;
    // With three pages (49152 bytes), page 2 starts at 32768 and passes, while page 3 starts at
    // 49152 and is refused. 0xFFFF skips the test because it unmaps.
    if (logical != 0xFFFF && size_t(logical) * kPageBytes >= it->second.size())
        return emserr::kLogicalPageRange;
    // Comes after the checks, so a refused call leaves the window and its mapping alone.
    SaveWindow(physical);
    Mapping& m = frame_[physical];
    if (logical == 0xFFFF) {
        m = {};
        return emserr::kOk;
    }
    // The same page in two windows: each shows what the other last saved.
    for (int p = 0; p < kPhysicalPages; ++p)
        if (p != physical && frame_[p].mapped && frame_[p].handle == handle &&
            frame_[p].page == logical)
            SaveWindow(p);
    std::memcpy(Window(physical), it->second.data() + size_t(logical) * kPageBytes, kPageBytes);
    m = {handle, logical, true};
    return emserr::kOk;
}

uint8_t Ems::Deallocate(uint16_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return emserr::kInvalidHandle;
    // Windows are dropped without saving, since their storage is going. A mapping left behind
    // would save old bytes into a later allocation that reuses the number.
    for (Mapping& m : frame_)
        if (m.mapped && m.handle == handle) m = {};
    // Handle 0 loses its pages but keeps its entry, so it stays valid.
    if (handle == 0)
        it->second.clear();
    else
        handles_.erase(it);
    return emserr::kOk;
}

void Ems::Int67(Registers& r) {
    uint8_t status = emserr::kOk;
    switch (r.ah()) {
        case 0x40:
            break;
        case 0x41:
            r.bx = kFrameSegment;
            break;
        case 0x42:
            r.bx = FreePages();
            r.dx = total_pages_;
            break;
        case 0x43: {
            uint16_t h = 0;
            status = Allocate(r.bx, h);
            // On failure DX keeps the caller's value.
            if (status == emserr::kOk) r.dx = h;
            break;
        }
        case 0x44:
            status = Map(r.al(), r.bx, r.dx);
            break;
        case 0x45:
            status = Deallocate(r.dx);
            break;
        case 0x46:
            r.set_al(0x40);
            break;
        case 0x4B:
            // Includes handle 0, so the count is 1 before any allocation.
            r.bx = uint16_t(handles_.size());
            break;
        case 0x4C: {
            auto it = handles_.find(r.dx);
            if (it == handles_.end())
                status = emserr::kInvalidHandle;
            else
                r.bx = uint16_t(it->second.size() / kPageBytes);
            break;
        }
        default:
            status = emserr::kBadFunction;
            break;
    }
    r.set_ah(status);
}

}  // namespace pc
