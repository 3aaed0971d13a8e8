// The serial layer's common ground: the port record and handle, the table of port
// operations that a driver binds, the registry of open ports and the status code.
#pragma once

#include <cstdint>

#include "pc/memory.h"

// Saved UART registers and the handler of the port's interrupt vector.
struct UartSnapshot {
    uint8_t Ier = 0, Mcr = 0, Lcr = 0, DivisorLow = 0, DivisorHigh = 0;
    uint8_t FifoState = 0;  // the identification byte, on a 16550A
    pc::FarPtr OldVector{};
};

struct PortRecord;
using PortHandle = PortRecord*;

using PortCloseProc = void (*)(PortHandle&);
using PortErrorProc = void (*)(void* data, uint16_t& code);
using PortAbortCheck = bool (*)();

struct PortRecord {
    uint16_t Base = 0;
    uint16_t Options = 0;
    uint16_t InSize = 0, InCount = 0;
    uint16_t OutSize = 0, OutCount = 0;
    uint16_t InOverflow = 0;
    int16_t SwHigh = 0;
    uint16_t SwLow = 0;
    uint16_t HwHigh = 0, HwLow = 0;
    int32_t Baud = 0;
    // The rings: InHead is written only by the interrupt side, InTail only by callers;
    // OutHead only by callers, OutTail only by the interrupt side.
    uint8_t *InBuf = nullptr, *InHead = nullptr, *InTail = nullptr, *InEnd = nullptr;
    uint8_t *OutBuf = nullptr, *OutHead = nullptr, *OutTail = nullptr, *OutEnd = nullptr;
    uint8_t PortNumber = 0;  // 0 = COM1
    uint8_t Vector = 0;
    uint8_t Irq = 0;
    uint8_t IerImage = 0;
    uint8_t RegistrySlot = 0;  // 1..36
    uint8_t UartSlot = 0;      // 1..8
    uint8_t ModemStatus = 0;
    uint8_t ModemControl = 0;
    uint8_t LineStatus = 0;
    uint8_t LineControl = 0;
    uint8_t SwFlow = 0;
    bool TxHeld = false;
    bool XoffSent = false;
    uint8_t XonChar = 0x11, XoffChar = 0x13;
    bool TxIdle = true;
    bool TxArmed = false;
    bool LocalRings = false;
    bool Plain8250 = false;
    uint8_t Parity = 0;  // 0 None, 1 Odd, 2 Even, 3 Mark, 4 Space
    uint8_t DataBits = 8;
    uint8_t StopBits = 1;
    uint8_t TxBlocked = 0;  // 0 not blocked, 1 hardware line, 2 XOFF received
    uint8_t HwTxLevel = 0, HwTxMask = 0;
    uint8_t HwRxLevel = 0, HwRxMask = 0;
    bool RxHeld = false;
    bool ReportBaseOnly = false;
    PortCloseProc CloseProc = nullptr;
    PortErrorProc ErrorProc = nullptr;
    void* ErrorData = nullptr;
    PortAbortCheck AbortCheck = nullptr;
    UartSnapshot Snapshot{};
};

// Port option bits.
namespace port_option {
inline constexpr uint16_t kPartialReads = 0x0001;
inline constexpr uint16_t kKeepTerminator = 0x0002;
inline constexpr uint16_t kSendWhatFits = 0x0004;
inline constexpr uint16_t kIgnoreCase = 0x0008;
inline constexpr uint16_t kRestoreAtClose = 0x0010;
inline constexpr uint16_t kDropAtClose = 0x0020;
inline constexpr uint16_t kRaiseAtOpen = 0x0040;
inline constexpr uint16_t kSecondPic = 0x1000;
inline constexpr uint16_t kFossilWaitPut = 0x2000;
inline constexpr uint16_t kFossilRawFree = 0x4000;
inline constexpr uint16_t kFossilFixCounts = 0x8000;
}  // namespace port_option

// The bits of a port's SwFlow, as PortSetSoftwareFlow is given them.
namespace sw_flow {
inline constexpr uint8_t kSendXoff = 0x01;  // XOFF and XON for the receive side, at the marks
inline constexpr uint8_t kObeyXoff = 0x02;  // XOFF and XON received hold and start sending
}  // namespace sw_flow

extern uint16_t DefaultPortOptions;    // 0x0077
extern uint16_t FossilPortOptions;     // 0xA000
extern uint16_t ProtectedPortOptions;  // 0x1000
extern uint8_t DefaultXonChar;         // 0x11
extern uint8_t DefaultXoffChar;        // 0x13
extern uint8_t Com34Mode;              // 0 PS/2, 1 AT, 2 by the machine, 3 as set

// The status of the last operation that can fail: a base code, with 10000 added when it was
// reported through PortReportError. Callers compare PortStatus % 10000.
extern uint16_t PortStatus;
uint16_t GetPortStatus();
void SetPortStatus(uint16_t code);

namespace port_status {
inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kNoMemory = 8;
inline constexpr uint16_t kNoSlot = 2900;
inline constexpr uint16_t kOverrun = 2901;
inline constexpr uint16_t kParity = 2902;
inline constexpr uint16_t kFraming = 2903;
inline constexpr uint16_t kBufferFull = 2921;
inline constexpr uint16_t kNoCharacter = 2922;
inline constexpr uint16_t kTimedOut = 2923;
inline constexpr uint16_t kIncomplete = 2924;
inline constexpr uint16_t kStringOverflow = 2925;
inline constexpr uint16_t kAborted = 2926;
inline constexpr uint16_t kNoFossil = 2950;
inline constexpr uint16_t kFossilLine = 8900;
inline constexpr uint16_t kBadSize = 8901;
inline constexpr uint16_t kBadBaud = 8903;
inline constexpr uint16_t kBadArgument = 8904;
inline constexpr uint16_t kNotProvided = 8905;
inline constexpr uint16_t kNoUart = 8906;
inline constexpr uint16_t kFossilParity = 8907;
inline constexpr uint16_t kNeedsRings = 8910;
inline constexpr uint16_t kNotOnFossil = 8911;
inline constexpr uint16_t kReported = 10000;
}  // namespace port_status

// The 30 operations, in their order. A driver's binding fills them; before that each holds a
// stub that sets 8905 (entry 19 stays empty).
struct PortDispatchTable {
    void (*OpenFull)(PortHandle&, uint8_t port, int32_t baud, uint8_t parity, uint8_t data_bits,
                     uint8_t stop_bits, uint16_t in_size, uint16_t out_size, uint16_t options);
    void (*Open)(PortHandle&, uint8_t port, uint16_t in_size, uint16_t out_size);
    void (*Close)(PortHandle&);
    void (*SetLine)(PortHandle, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);
    void (*GetLine)(PortHandle, int32_t& baud, uint8_t& parity, uint8_t& data_bits,
                    uint8_t& stop_bits, bool from_hardware);
    void (*SetModemControl)(PortHandle, bool dtr, bool rts);
    void (*GetModemControl)(PortHandle, bool& dtr, bool& rts);
    void (*GetChar)(PortHandle, uint8_t& c);
    void (*PeekChar)(PortHandle, uint8_t& c, uint16_t n);
    void (*PutChar)(PortHandle, uint8_t c);
    void (*StartTransmit)(PortHandle);
    bool (*CharReady)(PortHandle);
    bool (*TransmitReady)(PortHandle);
    void (*SendBreak)(PortHandle);
    void (*Activate)(PortHandle, bool hook_vector);
    void (*Deactivate)(PortHandle, bool restore_vector);
    void (*SaveUart)(PortHandle, UartSnapshot&);
    void (*RestoreUart)(PortHandle, const UartSnapshot&);
    void (*ReportError)(PortHandle, uint16_t code);
    uint8_t (*LineStatus)(PortHandle);
    uint8_t (*ModemStatus)(PortHandle);
    void (*SetHardwareFlow)(PortHandle, bool enable, uint16_t high, uint16_t low, uint8_t options);
    uint8_t (*HardwareFlowState)(PortHandle);
    void (*SetSoftwareFlow)(PortHandle, bool enable, uint16_t high, uint16_t low, uint8_t options);
    uint8_t (*SoftwareFlowState)(PortHandle);
    void (*SetFlowChars)(PortHandle, uint8_t xon, uint8_t xoff, bool resume);
    void (*BufferStatus)(PortHandle, uint16_t& in_free, uint16_t& out_free, uint16_t& in_used,
                         uint16_t& out_used);
    void (*FlushBuffers)(PortHandle, bool in, bool out);
    void (*SetAddress)(uint8_t port, uint16_t base, uint8_t irq, uint8_t vector);
    void (*Spare)(PortHandle, uint8_t c);
};
extern PortDispatchTable PortDispatch;

inline constexpr int kRegistrySlots = 36;
inline constexpr int kUartSlots = 8;
// Slots 1..36 (index 0 unused).
extern PortHandle PortRegistry[kRegistrySlots + 1];

// The operations, through the table.
inline void PortOpenFull(PortHandle& h, uint8_t port, int32_t baud, uint8_t parity,
                         uint8_t data_bits, uint8_t stop_bits, uint16_t in_size, uint16_t out_size,
                         uint16_t options) {
    PortDispatch.OpenFull(h, port, baud, parity, data_bits, stop_bits, in_size, out_size, options);
}
inline void PortOpen(PortHandle& h, uint8_t port, uint16_t in_size, uint16_t out_size) {
    PortDispatch.Open(h, port, in_size, out_size);
}
inline void PortClose(PortHandle& h) {
    PortDispatch.Close(h);
}
inline void PortSetLine(PortHandle h, int32_t baud, uint8_t parity, uint8_t data_bits,
                        uint8_t stop_bits) {
    PortDispatch.SetLine(h, baud, parity, data_bits, stop_bits);
}
inline void PortGetLine(PortHandle h, int32_t& baud, uint8_t& parity, uint8_t& data_bits,
                        uint8_t& stop_bits, bool from_hardware) {
    PortDispatch.GetLine(h, baud, parity, data_bits, stop_bits, from_hardware);
}
inline void PortSetModemControl(PortHandle h, bool dtr, bool rts) {
    PortDispatch.SetModemControl(h, dtr, rts);
}
inline void PortGetModemControl(PortHandle h, bool& dtr, bool& rts) {
    PortDispatch.GetModemControl(h, dtr, rts);
}
inline void PortGetChar(PortHandle h, uint8_t& c) {
    PortDispatch.GetChar(h, c);
}
inline void PortPeekChar(PortHandle h, uint8_t& c, uint16_t n) {
    PortDispatch.PeekChar(h, c, n);
}
inline void PortPutChar(PortHandle h, uint8_t c) {
    PortDispatch.PutChar(h, c);
}
inline void PortStartTransmit(PortHandle h) {
    PortDispatch.StartTransmit(h);
}
inline bool PortCharReady(PortHandle h) {
    return PortDispatch.CharReady(h);
}
inline bool PortTransmitReady(PortHandle h) {
    return PortDispatch.TransmitReady(h);
}
inline void PortSendBreak(PortHandle h) {
    PortDispatch.SendBreak(h);
}
inline void PortActivate(PortHandle h, bool hook) {
    PortDispatch.Activate(h, hook);
}
inline void PortDeactivate(PortHandle h, bool restore) {
    PortDispatch.Deactivate(h, restore);
}
inline void PortSaveUart(PortHandle h, UartSnapshot& s) {
    PortDispatch.SaveUart(h, s);
}
inline void PortRestoreUart(PortHandle h, const UartSnapshot& s) {
    PortDispatch.RestoreUart(h, s);
}
// Before any driver is bound this entry is empty; a report then only records the code.
void PortReportError(PortHandle h, uint16_t code);
inline uint8_t PortLineStatus(PortHandle h) {
    return PortDispatch.LineStatus(h);
}
inline uint8_t PortModemStatus(PortHandle h) {
    return PortDispatch.ModemStatus(h);
}
inline void PortSetHardwareFlow(PortHandle h, bool on, uint16_t high, uint16_t low,
                                uint8_t options) {
    PortDispatch.SetHardwareFlow(h, on, high, low, options);
}
inline uint8_t PortHardwareFlowState(PortHandle h) {
    return PortDispatch.HardwareFlowState(h);
}
inline void PortSetSoftwareFlow(PortHandle h, bool on, uint16_t high, uint16_t low,
                                uint8_t options) {
    PortDispatch.SetSoftwareFlow(h, on, high, low, options);
}
inline uint8_t PortSoftwareFlowState(PortHandle h) {
    return PortDispatch.SoftwareFlowState(h);
}
inline void PortSetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff, bool resume) {
    PortDispatch.SetFlowChars(h, xon, xoff, resume);
}
inline void PortBufferStatus(PortHandle h, uint16_t& in_free, uint16_t& out_free, uint16_t& in_used,
                             uint16_t& out_used) {
    PortDispatch.BufferStatus(h, in_free, out_free, in_used, out_used);
}
inline void PortFlushBuffers(PortHandle h, bool in, bool out) {
    PortDispatch.FlushBuffers(h, in, out);
}
inline void PortSetAddress(uint8_t port, uint16_t base, uint8_t irq, uint8_t vector) {
    PortDispatch.SetAddress(port, base, irq, vector);
}

// What every driver's report does: the code into PortStatus, the port's error procedure if it
// has one, then the base code alone when the port asks for that.
void PortReportErrorCommon(PortHandle h, uint16_t code);

// The lowest free slot for a UART port (1..36, with the lowest free interrupt entry 1..8,
// which equals it) or a FOSSIL port (9..36); 0 when there is none.
uint8_t FreeUartSlot();
uint8_t FreeFossilSlot();

// The per-port option word (bit 0x1000 belongs to the driver and is never changed here).
void PortSetOptions(PortHandle h, uint16_t bits);
void PortClearOptions(PortHandle h, uint16_t bits);
bool PortHasOptions(PortHandle h, uint16_t bits);
void PortSetAbortCheck(PortHandle h, PortAbortCheck check);
bool PortNoAbort();
void PortNoErrorProc(void* data, uint16_t& code);

// True on a PS/2 machine (the model byte, then the BIOS configuration table).
bool IsPs2Machine();

// The exit procedure that closes every port still open, each with its own driver.
void CloseAllPorts();
// The unit's start: default stubs, an empty registry, CloseAllPorts in the exit chain.
void PortLayerInit();
