// Expanded memory (EMS 4.0, INT 67h) of a configured size in host memory. A program finds the
// manager by the device name "EMMXXXX0" at offset 10 of the INT 67h vector's segment, and
// reaches a handle's 16 KB logical pages through the four windows of the page frame at
// D000:0000.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace pc {

namespace emserr {
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kInternal = 0x80;
inline constexpr uint8_t kInvalidHandle = 0x83;
inline constexpr uint8_t kBadFunction = 0x84;
inline constexpr uint8_t kNoHandles = 0x85;
inline constexpr uint8_t kNotEnoughPages = 0x87;      // more than the manager has at all
inline constexpr uint8_t kNotEnoughFreePages = 0x88;  // more than are free now
inline constexpr uint8_t kZeroPages = 0x89;
inline constexpr uint8_t kLogicalPageRange = 0x8A;
inline constexpr uint8_t kPhysicalPageRange = 0x8B;
}  // namespace emserr

class Ems {
  public:
    static constexpr uint16_t kFrameSegment = 0xD000;
    static constexpr uint16_t kDeviceSegment = 0xE000;
    static constexpr uint32_t kPageBytes = 16384;
    static constexpr int kPhysicalPages = 4;

    // Installs the device header and points INT 67h at the manager.
    Ems(Memory& mem, Cpu& cpu, uint32_t kb);

    void Int67(Registers& r);
    uint16_t TotalPages() const { return total_pages_; }
    uint16_t FreePages() const;

  private:
    struct Mapping {
        uint16_t handle = 0;
        uint16_t page = 0;
        bool mapped = false;
    };
    uint8_t Allocate(uint16_t pages, uint16_t& handle);
    uint8_t Map(uint8_t physical, uint16_t logical, uint16_t handle);
    uint8_t Deallocate(uint16_t handle);
    // The window's bytes back into the page it shows.
    void SaveWindow(int physical);
    uint8_t* Window(int physical) {
        return mem_.Linear(kFrameSegment * 16u + physical * kPageBytes);
    }

    Memory& mem_;
    uint16_t total_pages_;
    // Handle 0 belongs to the operating system and holds no pages.
    std::map<uint16_t, std::vector<uint8_t>> handles_;
    std::array<Mapping, kPhysicalPages> frame_{};
};

}  // namespace pc
