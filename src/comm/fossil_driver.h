// The FOSSIL driver: runs a port through a resident FOSSIL on INT 14h. The FOSSIL owns the
// UART, its interrupt and the buffers; each operation here is one or two FOSSIL calls.
#pragma once

#include <cstdint>

#include "comm/port.h"
#include "pc/cpu.h"

// The one register record every FOSSIL call goes through.
extern pc::Registers FossilRegs;

// The answer of function 1Bh, as far as the driver reads it. The call gets 21 bytes, filled
// with 0xFF first, so that a FOSSIL that writes less leaves recognisable values.
struct FossilInfo {
    static constexpr uint16_t kSize = 21;
    uint8_t bytes[kSize];
    uint16_t Word(int at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    uint16_t InSize() const { return Word(8); }
    uint16_t InFree() const { return Word(10); }
    uint16_t OutSize() const { return Word(12); }
    uint16_t OutFree() const { return Word(14); }
    uint8_t LineByte() const { return bytes[18]; }
};

// The FOSSIL's baud codes (bits 7..5 of the line byte), code 0 first.
extern const int32_t FossilBaudTable[8];
// Masks applied to the statuses the FOSSIL returns.
extern uint8_t FossilModemMask;  // 0xFF
extern uint8_t FossilLineMask;   // 0xFF

// The signature function 04h answers with when a FOSSIL is resident.
inline constexpr uint16_t kFossilSignature = 0x1954;

// Puts the driver's operations into the table.
void BindFossilDriver();
// The unit's start: the masks and the driver bound.
void FossilDriverInit();
