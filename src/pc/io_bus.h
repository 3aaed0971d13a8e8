// The PC's I/O ports: `in` and `out` of bytes, dispatched to the device models that claim a
// range of ports. A port that nothing claims floats on the bus and reads 0xFF.
#pragma once

#include <cstdint>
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

    uint8_t In(uint16_t port);
    void Out(uint16_t port, uint8_t value);

  private:
    struct Range {
        uint32_t first, end;
        IoDevice* device;
    };
    const Range* Find(uint16_t port) const;

    std::vector<Range> ranges_;
};

// `in al, dx` and `out dx, al` on the current machine. With interrupts enabled each is a safe
// point: a read sees what arrived before it, and a write that unmasks or enables an interrupt
// has it taken before the next instruction, as on the processor.
uint8_t InByte(uint16_t port);
void OutByte(uint16_t port, uint8_t value);

}  // namespace pc
