/*
 * Keeps the port claims as a list and derives from it a table of 256 pages of 256 slots, which In
 * and Out index directly. Map and Unmap change the list, then Rebuild asks the devices again for
 * each claimed port's functions and quiet pointer.
 */
#include "pc/io_bus.h"

#include <algorithm>

namespace pc {

IoDevice::Reader IoDevice::ReaderAt(uint16_t) const {
    return [](IoDevice& device, uint16_t offset) { return device.Read(offset); };
}

IoDevice::Writer IoDevice::WriterAt(uint16_t) const {
    return [](IoDevice& device, uint16_t offset, uint8_t value) { device.Write(offset, value); };
}

const uint16_t* IoDevice::QuietAt(uint16_t) const {
    static constexpr uint16_t kNever = kNotQuiet;
    return &kNever;
}

IoBus::IoBus() {
    open_page_.fill(SlotFor(&open_bus_, 0));
    pages_.fill(open_page_.data());
}

void IoBus::Map(uint16_t first, uint16_t count, IoDevice* device) {
    ranges_.push_back({first, uint32_t(first) + count, device});
    Rebuild();
}

void IoBus::Unmap(IoDevice* device) {
    std::erase_if(ranges_, [&](const Range& r) { return r.device == device; });
    Rebuild();
}

void IoBus::Rebuild() {
    // Owned pages are refilled, not freed, so their entries in pages_ stay valid after an unmap.
    for (auto& page : owned_)
        if (page) page->fill(SlotFor(&open_bus_, 0));
    // In the order of the claims, so that a later one overwrites an earlier.
    for (const Range& r : ranges_) {
        // A claim of 16 ports at 0xFFF8 ends at 0x10008; the loop stops after 0xFFFF.
        for (uint32_t port = r.first; port < r.end && port < 0x10000; ++port) {
            auto& page = owned_[port >> 8];
            if (!page) {
                page = std::make_unique<Page>();
                page->fill(SlotFor(&open_bus_, 0));
                pages_[port >> 8] = page->data();
            }
            (*page)[port & 0xFF] = SlotFor(r.device, uint16_t(port - r.first));
        }
    }
}

}  // namespace pc
