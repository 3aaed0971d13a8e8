// The PC's I/O ports: `in` and `out` of bytes, dispatched to the device models that claim a
// range of ports. A port that nothing claims floats on the bus and reads 0xFF.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <array>
#include <memory>
#include <vector>

namespace pc {

// A device on the bus sees its own register offsets, counted from the first port it claims.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual uint8_t Read(uint16_t offset) = 0;
    virtual void Write(uint16_t offset, uint8_t value) = 0;
};

class IoBus {
  public:
    // Claims ports first .. first + count - 1; a later claim of the same port wins.
    void Map(uint16_t first, uint16_t count, IoDevice* device);
    void Unmap(IoDevice* device);

    uint8_t In(uint16_t port) {
        const Slot* s = Find(port);
        return s ? s->device->Read(s->offset) : 0xFF;
    }
    void Out(uint16_t port, uint8_t value) {
        if (const Slot* s = Find(port)) s->device->Write(s->offset, value);
    }

  private:
    struct Range {
        uint32_t first, end;
        IoDevice* device;
    };
    // Each port's device and its offset there, in pages of 256 ports made when something
    // claims one of them: every in and out finds its device in two steps.
    struct Slot {
        IoDevice* device = nullptr;
        uint16_t offset = 0;
    };
    using Page = std::array<Slot, 256>;
    void Rebuild();
    const Slot* Find(uint16_t port) const {
        const Page* page = pages_[port >> 8].get();
        const Slot* slot = page ? &(*page)[port & 0xFF] : nullptr;
        return slot && slot->device ? slot : nullptr;
    }

    std::vector<Range> ranges_;
    std::array<std::unique_ptr<Page>, 256> pages_;
};

// `in al, dx` and `out dx, al` on the current machine: InByte and OutByte, with the machine
// (pc/machine.h).

}  // namespace pc
