// The PC's I/O ports: `in` and `out` of bytes, dispatched to the device models that claim a
// range of ports. A port that nothing claims floats on the bus and reads 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pc {

// A device on the bus sees its own register offsets, counted from the first port it claims.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual uint8_t Read(uint16_t offset) = 0;
    virtual void Write(uint16_t offset, uint8_t value) = 0;

    // How the bus reaches one register: by default through Read and Write. A device whose
    // registers a driver reads and writes for every byte it moves (a UART's) gives those
    // registers functions of their own, which the bus calls directly.
    using Reader = uint8_t (*)(IoDevice& device, uint16_t offset);
    using Writer = void (*)(IoDevice& device, uint16_t offset, uint8_t value);
    virtual Reader ReaderAt(uint16_t offset) const;
    virtual Writer WriterAt(uint16_t offset) const;
};

class IoBus {
  public:
    IoBus();
    IoBus(const IoBus&) = delete;
    IoBus& operator=(const IoBus&) = delete;
    // Claims ports first .. first + count - 1; a later claim of the same port wins.
    void Map(uint16_t first, uint16_t count, IoDevice* device);
    void Unmap(IoDevice* device);

    uint8_t In(uint16_t port) {
        const Slot& s = pages_[port >> 8][port & 0xFF];
        return s.read(*s.device, s.offset);
    }
    void Out(uint16_t port, uint8_t value) {
        const Slot& s = pages_[port >> 8][port & 0xFF];
        s.write(*s.device, s.offset, value);
    }

  private:
    struct Range {
        uint32_t first, end;
        IoDevice* device;
    };
    // What answers a port nobody claims: the bus floats high.
    class OpenBus final : public IoDevice {
      public:
        uint8_t Read(uint16_t) override { return 0xFF; }
        void Write(uint16_t, uint8_t) override {}
    };
    // Each port's register functions, its device and its offset there, in pages of 256
    // ports: every in and out finds its register in two steps and no test. Pages nobody
    // claims a port of share one page of the open bus.
    struct Slot {
        IoDevice::Reader read;
        IoDevice::Writer write;
        IoDevice* device;
        uint16_t offset;
    };
    Slot SlotFor(IoDevice* device, uint16_t offset) const {
        return {device->ReaderAt(offset), device->WriterAt(offset), device, offset};
    }
    using Page = std::array<Slot, 256>;
    void Rebuild();

    OpenBus open_bus_;
    Page open_page_;
    std::vector<Range> ranges_;
    std::array<std::unique_ptr<Page>, 256> owned_;
    std::array<Slot*, 256> pages_;
};

// `in al, dx` and `out dx, al` on the current machine: InByte and OutByte, with the machine
// (pc/machine.h).

}  // namespace pc
