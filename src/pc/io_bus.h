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

    // A register that is quiet now: reading it has no effect and gives what it holds, and
    // writing what it holds changes nothing. The device keeps the value (0..0xFF) where the
    // pointer shows while that holds, and kNotQuiet otherwise, so the bus answers such a read
    // or write without calling the device: a driver's status reads and its rewrites of the
    // same enables in a transmit loop. By default no register is quiet.
    static constexpr uint16_t kNotQuiet = 0x100;
    virtual const uint16_t* QuietAt(uint16_t offset) const;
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
        uint16_t quiet = *s.quiet;
        if (quiet != IoDevice::kNotQuiet) return uint8_t(quiet);
        return s.read(*s.device, s.offset);
    }
    void Out(uint16_t port, uint8_t value) {
        const Slot& s = pages_[port >> 8][port & 0xFF];
        if (*s.quiet == value) return;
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
    // Each port's register functions, its device, its offset there and where its quiet value
    // is kept, in pages of 256 ports: every in and out finds its register in two steps. Pages
    // nobody claims a port of share one page of the open bus.
    struct Slot {
        IoDevice::Reader read;
        IoDevice::Writer write;
        IoDevice* device;
        const uint16_t* quiet;
        uint16_t offset;
    };
    Slot SlotFor(IoDevice* device, uint16_t offset) const {
        return {device->ReaderAt(offset), device->WriterAt(offset), device, device->QuietAt(offset),
                offset};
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
