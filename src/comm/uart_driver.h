// The UART driver: runs a serial port by programming an 8250-family UART and the interrupt
// controllers directly, with an interrupt handler that fills the receive ring, drains the
// transmit ring and carries out flow control.
#pragma once

#include <cstdint>

#include "comm/port.h"

struct PortTableRow {
    uint16_t Base;
    uint8_t Irq;
    uint8_t Vector;
};
inline constexpr int kPortTableRows = 8;
extern PortTableRow PortTable[kPortTableRows];
extern const PortTableRow Ps2Com34[2];
extern const PortTableRow AtCom34[2];

// 0 no UART, 1 8250B, 2 8250A/16450, 3 16550, 4 16550A.
using UartType = uint8_t;
extern const char* const UartTypeNames[5];

// The UART's registers, from its base address.
namespace uart_reg {
inline constexpr uint16_t kData = 0, kIer = 1, kIir = 2, kFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5,
                          kMsr = 6, kScratch = 7;
}

bool UartPresent(uint16_t base);
// Whether the UART at base raises the given IRQ: with interrupts off, its THR-empty interrupt
// is enabled for a moment and the 8259's request register read. Its registers are as before.
bool UartIrqAnswers(uint16_t base, uint8_t irq);
UartType DetectUart(uint16_t base, bool check);
void SetFifo(uint16_t base, bool enable, uint8_t level);
bool FifoEnabled(uint16_t base);
void SaveUart(uint16_t base, UartSnapshot& snapshot);
void RestoreUart(uint16_t base, const UartSnapshot& snapshot);

// The interrupt body of the port in registry slot k (1..8).
void UartInterrupt(uint8_t slot);
void UartKick(PortHandle p);
void UartSendNow(PortHandle p, uint8_t c);

// Puts the driver's operations into the table.
void BindUartDriver();
// The unit's start: the port table, the eight interrupt entries, the driver bound, and its
// exit procedure in the chain.
void UartDriverInit();
