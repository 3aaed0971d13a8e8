#include "comm/uart_driver.h"

#include <new>

#include "pc/cpu.h"
#include "pc/pc.h"
#include "pc/runtime.h"

// Writable at run time: Open may replace rows 2 and 3 according to Com34Mode, and SetAddress may
// change any row. An open port keeps its own copy of Base and Vector, but Activate reads Irq from
// here again.
PortTableRow PortTable[kPortTableRows];
const PortTableRow Ps2Com34[2] = {{0x3220, 3, 0x0B}, {0x3228, 3, 0x0B}};
const PortTableRow AtCom34[2] = {{0x3E8, 4, 0x0C}, {0x2E8, 3, 0x0B}};
// Indexed by the result of DetectUart, 0 to 4.
const char* const UartTypeNames[5] = {"No UART", "8250B", "8250A/16450", "16550", "16550A"};

namespace {

using namespace port_status;
using namespace uart_reg;

constexpr PortTableRow kInitialTable[kPortTableRows] = {
    {0x3F8, 4, 0x0C},  {0x2F8, 3, 0x0B},  {0x3E8, 4, 0x0C},  {0x2E8, 3, 0x0B},
    {0x4220, 3, 0x0B}, {0x4228, 3, 0x0B}, {0x5220, 3, 0x0B}, {0x5228, 3, 0x0B}};

// Indexed by slot from 1. Element 0 stays unused because slot 0 means that a record has no slot.
pc::FarPtr Entries[kUartSlots + 1];
pc::ExitProcedure SavedExitProc;

uint8_t In(uint16_t base, uint16_t reg) {
    return pc::InByte(uint16_t(base + reg));
}
void Out(uint16_t base, uint16_t reg, uint8_t v) {
    pc::OutByte(uint16_t(base + reg), v);
}

// Interrupts off for the length of a scope, the former state back at its end.
struct NoInterrupts {
    // Keeps the former state instead of assuming interrupts were on, so scopes can nest and can be
    // used where interrupts are already off.
    bool was = pc::DisableInterrupts();
    ~NoInterrupts() { pc::RestoreInterrupts(was); }
};

void Report(PortHandle p, uint16_t code) {
    PortReportErrorCommon(p, code);
}

// Each of these reads has a side effect in the UART: it clears the line error bits, the modem
// change bits, a waiting received character and a pending transmitter-empty request. The two
// status values are kept because UartKick and GetChar judge by the copies. A character still
// waiting in the data register is lost.
void ClearLineState(PortHandle p) {
    p->LineStatus = In(p->Base, kLsr);
    p->ModemStatus = In(p->Base, kMsr);
    In(p->Base, kData);
    In(p->Base, kIir);
}

// Also takes a half-built record, since deleting a null buffer does nothing and RegistrySlot is 0
// until Open has entered the record. The registry entry is cleared before the record goes, so
// UartInterrupt finds null there and returns. Only the pointer passed in is nulled, not other
// copies of it.
void Free(PortHandle& p) {
    if (!p) return;
    delete[] p->InBuf;
    delete[] p->OutBuf;
    if (p->RegistrySlot) PortRegistry[p->RegistrySlot] = nullptr;
    delete p;
    p = nullptr;
}

void InstallVector(uint8_t vector, pc::FarPtr entry) {
    pc::TheCpu().SetVector(vector, entry);
}

void StoreReceived(PortHandle p, uint8_t c) {
    if ((p->SwFlow & sw_flow::kObeyXoff) && c == p->XoffChar) {
        p->TxHeld = true;
        return;
    }
    if ((p->SwFlow & sw_flow::kObeyXoff) && c == p->XonChar) {
        p->TxHeld = false;
        if (p->OutCount != 0) UartKick(p);
        return;
    }
    if ((p->SwFlow & sw_flow::kSendXoff) && int(p->InCount) >= p->SwHigh && !p->XoffSent) {
        p->XoffSent = true;
        UartSendNow(p, p->XoffChar);
    }
    if (p->HwRxMask != 0 && p->InCount >= p->HwHigh && !p->RxHeld) {
        p->ModemControl ^= p->HwRxMask;
        p->RxHeld = true;
        Out(p->Base, kMcr, p->ModemControl);
    }
    if (p->InCount < p->InSize) {
        *p->InHead++ = c;
        ++p->InCount;
        if (p->InHead == p->InEnd) p->InHead = p->InBuf;
    } else {
        ++p->InOverflow;
    }
}

// Open: the port table row, the UART, the snapshot, a slot, the record set up, active.
void Open(PortHandle& h, uint8_t port, uint16_t in_size, uint16_t out_size) {
    PortStatus = 0;
    h = nullptr;
    if (in_size < 10 || in_size > 65521 || out_size < 10 || out_size > 65521) {
        PortStatus = kBadSize;
        return;
    }
    if (port >= kPortTableRows) {
        PortStatus = kBadArgument;  // only eight rows in the port table
        return;
    }
    auto* p = new (std::nothrow) PortRecord;
    if (p) {
        p->InBuf = new (std::nothrow) uint8_t[in_size];
        p->OutBuf = new (std::nothrow) uint8_t[out_size];
    }
    if (!p || !p->InBuf || !p->OutBuf) {
        Free(p);
        PortStatus = kNoMemory;
        return;
    }
    // Rows 2 and 3 are settled here, before the table is read. Mode 0 takes the PS/2 rows, mode 2
    // takes them only on a PS/2 machine, mode 3 leaves the table as it stands, and the remaining
    // cases take the AT rows.
    if (port == 2 || port == 3) {
        if (Com34Mode == 0 || (Com34Mode == 2 && IsPs2Machine()))
            PortTable[port] = Ps2Com34[port - 2];
        else if (Com34Mode != 3)
            PortTable[port] = AtCom34[port - 2];
    }
    p->Base = PortTable[port].Base;
    p->Vector = PortTable[port].Vector;
    p->PortNumber = port;
    if (!UartPresent(p->Base)) {
        Free(p);
        PortStatus = kNoUart;
        return;
    }
    // Has to come before the setup below changes registers and vector, because Close goes back to
    // this state. It finds the old vector through the port table, so the row must already be
    // final.
    SaveUart(p->Base, p->Snapshot);
    uint8_t slot = FreeUartSlot();
    if (slot == 0) {
        Free(p);
        PortStatus = kNoSlot;
        return;
    }
    // The record is entered before the port is activated, so the first interrupt on this slot can
    // find it.
    PortRegistry[slot] = p;
    p->RegistrySlot = slot;
    p->UartSlot = slot;
    p->XonChar = DefaultXonChar;
    p->XoffChar = DefaultXoffChar;
    p->InSize = in_size;
    p->OutSize = out_size;
    p->InHead = p->InTail = p->InBuf;
    p->InEnd = p->InBuf + in_size;
    p->OutHead = p->OutTail = p->OutBuf;
    p->OutEnd = p->OutBuf + out_size;
    p->Options = DefaultPortOptions;
    p->TxIdle = true;
    p->LocalRings = true;
    p->CloseProc = PortDispatch.Close;
    p->ErrorProc = PortNoErrorProc;
    p->AbortCheck = PortNoAbort;
    // A result of 1 means that the scratch register did not hold its value. UartInterrupt then
    // leaves out its closing rewrite of the interrupt enable register.
    p->Plain8250 = DetectUart(p->Base, false) == 1;
    int32_t baud = 0;
    uint8_t parity = 0, data = 0, stop = 0;
    // Takes over the rate and format the UART already has, so a plain Open leaves the line
    // settings as they were.
    PortGetLine(p, baud, parity, data, stop, true);
    p->LineControl = 0;
    bool dtr = false, rts = false;
    // Loads ModemControl from the chip. Deactivate writes that copy back with one bit cleared, so
    // without this step DTR and RTS would drop at open.
    PortGetModemControl(p, dtr, rts);
    // Needed before the deactivation, which masks the controller line named in Irq.
    p->Irq = PortTable[port].Irq;
    PortDeactivate(p, false);
    PortActivate(p, true);
    h = p;
}

void OpenFull(PortHandle& h, uint8_t port, int32_t baud, uint8_t parity, uint8_t data_bits,
              uint8_t stop_bits, uint16_t in_size, uint16_t out_size, uint16_t options) {
    Open(h, port, in_size, out_size);
    if (PortStatus != 0) return;
    PortSetLine(h, baud, parity, data_bits, stop_bits);
    if (PortStatus != 0) {
        // Set aside because the clean-up calls may change PortStatus, and the caller should see
        // why the line settings failed.
        uint16_t failure = PortStatus;
        PortDeactivate(h, true);
        Free(h);
        PortStatus = failure;
        return;
    }
    // kSecondPic was worked out by Activate from the IRQ and is not the caller's to choose. Losing
    // it would leave interrupts on IRQ 8 to 15 unacknowledged at the second controller.
    h->Options = uint16_t(options | (h->Options & port_option::kSecondPic));
    bool raise = options & port_option::kRaiseAtOpen;
    PortSetModemControl(h, raise, raise);
}

void Close(PortHandle& h) {
    PortStatus = 0;
    if (!h) return;
    // Free nulls only the pointer it is given, here the local copy, so the caller's handle is
    // cleared separately at the end. Closing a null handle does nothing and leaves PortStatus at
    // 0.
    PortHandle p = h;
    PortDeactivate(p, false);
    // The deactivation above was told to leave the vector alone because both branches put the old
    // one back: RestoreUart does it along with the registers, the other branch does it directly.
    if (p->Options & port_option::kRestoreAtClose) {
        RestoreUart(p->Base, p->Snapshot);
    } else {
        InstallVector(p->Vector, p->Snapshot.OldVector);
        Out(p->Base, kMcr, uint8_t(In(p->Base, kMcr) & ~0x08));
    }
    // Comes after the restore, which would otherwise raise DTR and RTS again from the saved modem
    // control value.
    if (p->Options & port_option::kDropAtClose) Out(p->Base, kMcr, 0);
    ClearLineState(p);
    PortHandle* slot_handle = &h;
    Free(p);
    *slot_handle = nullptr;
}

// Opens the path from the UART to the handler in a fixed order: the controller line is masked, the
// vector is set, the line is unmasked, and OUT2 comes last. An interrupt therefore cannot arrive
// through a half-set path. With hook false the vector is left as it is.
void Activate(PortHandle p, bool hook) {
    NoInterrupts off;
    // 0x0D enables received data, line status and modem status, but not transmitter empty (0x02).
    // UartKick adds that one once there is something to send.
    p->IerImage = 0x0D;
    Out(p->Base, kIer, 0);
    Out(p->Base, kIer, 0x0D);
    ClearLineState(p);
    // Read from the table again, so an IRQ changed through SetAddress takes effect at the next
    // activation. Base and Vector stay as they were at open.
    p->Irq = PortTable[p->PortNumber].Irq;
    if (p->Irq > 15) return;  // no controller line to program
    if (p->Irq < 8) {
        pc::OutByte(0x21, uint8_t(pc::InByte(0x21) | (1 << p->Irq)));
        p->Options &= ~port_option::kSecondPic;
    } else {
        // The second controller numbers its lines from 0, so IRQ 11 is bit 3, mask 0x08, at port
        // A1.
        pc::OutByte(0xA1, uint8_t(pc::InByte(0xA1) | (1 << (p->Irq - 8))));
        p->Options |= port_option::kSecondPic;
    }
    if (hook) InstallVector(p->Vector, Entries[p->UartSlot]);
    if (p->Irq < 8) {
        pc::OutByte(0x21, uint8_t(pc::InByte(0x21) & ~(1 << p->Irq)));
    } else {
        pc::OutByte(0xA1, uint8_t(pc::InByte(0xA1) & ~(1 << (p->Irq - 8))));
        pc::OutByte(0x21, uint8_t(pc::InByte(0x21) & ~0x04));  // the cascade
    }
    p->ModemControl = uint8_t(In(p->Base, kMcr) | 0x08);
    Out(p->Base, kMcr, p->ModemControl);
    // Matches the 0x0D written above: with transmitter-empty interrupts off, no interrupt would
    // come to set TxIdle, so the next PutChar has to start the sending itself.
    p->TxIdle = true;
    p->TxArmed = false;
    // What the ring still held when the port was let go goes on now: nothing else would
    // start the transmitter again until the next character is put.
    if (p->OutCount != 0) UartKick(p);
}

// Silences the UART first and masks the controller line after that. The rings, the registry entry
// and the record stay, so Activate can carry on with what is queued. For IRQ 8 to 15 the cascade
// line on the first controller stays open, since other devices share it.
void Deactivate(PortHandle p, bool restore) {
    NoInterrupts off;
    p->ModemControl &= ~0x08;
    Out(p->Base, kMcr, p->ModemControl);
    Out(p->Base, kIer, 0);
    ClearLineState(p);
    if (p->Irq < 8)
        pc::OutByte(0x21, uint8_t(pc::InByte(0x21) | (1 << p->Irq)));
    else if (p->Irq <= 15)
        pc::OutByte(0xA1, uint8_t(pc::InByte(0xA1) | (1 << (p->Irq - 8))));
    if (restore) InstallVector(p->Vector, p->Snapshot.OldVector);
}

// A baud of 0 keeps the present rate and changes only the format. Arguments are checked before the
// first register write, so a rejected call leaves the line untouched.
void SetLine(PortHandle p, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
    PortStatus = 0;
    if (baud != 0 && (baud < 10 || baud > 115200)) return Report(p, kBadBaud + kReported);
    if (parity > 4 || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2)
        return Report(p, kBadArgument + kReported);
    if (baud != 0) {
        // 9600 baud gives 12. The lower limit of 10 baud gives 11520, which still fits the 16-bit
        // divisor.
        auto divisor = uint16_t(115200 / baud);
        // While bit 7 of the line control register is set, the data and interrupt enable addresses
        // reach the divisor instead. A handler running in that window would read divisor bytes as
        // received data.
        NoInterrupts off;
        Out(p->Base, kLcr, 0x80);
        Out(p->Base, kData, uint8_t(divisor));
        Out(p->Base, kIer, uint8_t(divisor >> 8));
        // LineControl never has bit 7 set, so writing it ends the divisor access. The new format
        // follows below.
        Out(p->Base, kLcr, p->LineControl);
        p->Baud = baud;
    }
    static constexpr uint8_t kParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
    // Two stop bits, even parity (2) and 7 data bits give 0x18 | 0x02 | 0x04 = 0x1E.
    p->LineControl = uint8_t(kParityBits[parity] | (data_bits - 5) | (stop_bits == 2 ? 0x04 : 0));
    Out(p->Base, kLcr, p->LineControl);
    p->Parity = parity;
    p->DataBits = data_bits;
    p->StopBits = stop_bits;
    if (baud != 0) ClearLineState(p);
}

void GetLine(PortHandle p, int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
             bool from_hardware) {
    if (from_hardware) {
        uint8_t lcr = 0;
        uint16_t divisor = 0;
        {
            NoInterrupts off;
            // Waits for the transmitter to run empty before the divisor is opened, but gives up
            // after 30000 reads so that a dead line cannot hang the call.
            for (int i = 0; i < 30000 && !(In(p->Base, kLsr) & 0x40); ++i) {
            }
            lcr = In(p->Base, kLcr);
            Out(p->Base, kLcr, uint8_t(lcr | 0x80));
            divisor = uint16_t(In(p->Base, kData) | (In(p->Base, kIer) << 8));
            Out(p->Base, kLcr, lcr);
        }
        // A divisor of 0 is taken as 115200 to avoid dividing by zero. Otherwise the division is
        // reversed: 12 gives 9600.
        p->Baud = divisor == 0 ? 115200 : 115200 / divisor;
        p->DataBits = uint8_t((lcr & 3) + 5);
        p->StopBits = (lcr & 0x04) ? 2 : 1;
        // Indexed by bits 3 to 5 of the line control value. Even entries have parity switched off,
        // so they give 0 whatever the other two bits say. 0x18 gives index 3 and parity 2, the
        // reverse of the table in SetLine.
        static constexpr uint8_t kParityOf[8] = {0, 1, 0, 2, 0, 3, 0, 4};
        p->Parity = kParityOf[(lcr >> 3) & 7];
    }
    baud = p->Baud;
    parity = p->Parity;
    data_bits = p->DataBits;
    stop_bits = p->StopBits;
}

void SetModemControl(PortHandle p, bool dtr, bool rts) {
    // Builds the whole register anew. OUT2 (0x08) is always included, because without it the
    // UART's interrupts do not reach the controller.
    p->ModemControl = uint8_t(0x08 | (dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
    Out(p->Base, kMcr, p->ModemControl);
}

void GetModemControl(PortHandle p, bool& dtr, bool& rts) {
    p->ModemControl = In(p->Base, kMcr);
    dtr = p->ModemControl & 0x01;
    rts = p->ModemControl & 0x02;
}

void GetChar(PortHandle p, uint8_t& c) {
    PortStatus = 0;
    if (p->InCount == 0) {
        c = 0xFF;
        Report(p, kNoCharacter + kReported);
        // Set again after the report, so the caller finds the plain code here whatever the report
        // leaves behind.
        PortStatus = kNoCharacter;
        return;
    }
    {
        NoInterrupts off;
        c = *p->InTail++;
        if (p->InTail == p->InEnd) p->InTail = p->InBuf;
        --p->InCount;
    }
    uint16_t status = 0;
    // One error is reported per call, in the order overrun, parity, framing, and all three bits
    // are then cleared together. The bits were gathered by the handler and are not tied to the
    // character returned, which is valid even when an error is reported.
    if (p->LineStatus & 0x02)
        status = kOverrun;
    else if (p->LineStatus & 0x04)
        status = kParity;
    else if (p->LineStatus & 0x08)
        status = kFraming;
    if (status) {
        p->LineStatus &= ~0x0E;
    } else if (p->InOverflow > 0) {
        status = kBufferFull;
        p->InOverflow = 0;
    }
    if (status) Report(p, uint16_t(status + kReported));
    // Released only below HwLow, not as soon as there is room, so the line does not flip on each
    // character. With levels 800 and 200, reception stops at 800 and resumes when 199 are left.
    if (p->HwRxMask != 0 && p->RxHeld && p->InCount < p->HwLow) {
        p->ModemControl ^= p->HwRxMask;
        Out(p->Base, kMcr, p->ModemControl);
        p->RxHeld = false;
    }
    if (p->SwFlow != 0 && p->XoffSent && int(p->InCount) < int(p->SwLow)) {
        p->XoffSent = false;
        UartSendNow(p, p->XonChar);
    }
}

void PeekChar(PortHandle p, uint8_t& c, uint16_t n) {
    PortStatus = 0;
    if (n == 0) return Report(p, kBadArgument + kReported);
    // The count is tested before the size: an n beyond the ring's size is a character that
    // is not there yet (2922), not a bad argument.
    if (p->InCount < n) {
        c = 0xFF;
        Report(p, kNoCharacter + kReported);
        PortStatus = kNoCharacter;
        return;
    }
    if (n > p->InSize) return Report(p, kBadArgument + kReported);
    // n counts from 1, the next character to be read. With a ring of 10, the tail at offset 8 and
    // n = 4, the position is 11, which wraps to 1.
    const uint8_t* at = p->InTail + (n - 1);
    if (at >= p->InEnd) at -= p->InSize;
    c = *at;
}

// Does not look at OutCount, so the caller must have queued a byte first. While TxIdle is false, a
// transmitter-empty interrupt is still due and will continue the sending.
void StartTransmit(PortHandle p) {
    if (p->TxIdle) UartKick(p);
}

void PutChar(PortHandle p, uint8_t c) {
    PortStatus = 0;
    // A full ring refuses the byte and reports it; there is no waiting here.
    if (p->OutCount >= p->OutSize) return Report(p, kBufferFull + kReported);
    // Covers the kick as well as the ring update, because the handler also changes OutCount and
    // calls UartKick.
    NoInterrupts off;
    *p->OutHead++ = c;
    ++p->OutCount;
    if (p->OutHead == p->OutEnd) p->OutHead = p->OutBuf;
    StartTransmit(p);
}

bool CharReady(PortHandle p) {
    return p->InCount > 0;
}
bool TransmitReady(PortHandle p) {
    return p->OutCount < p->OutSize;
}

void WaitTransmitHolding(uint16_t base) {
    while (!(In(base, kLsr) & 0x20)) {
    }
}

// The zero byte times the break: once it has moved into the shift register the break bit is set,
// and the bit stays until the transmitter has run empty. The break thus follows the current line
// speed. Interrupts stay off and the waits have no limit.
void SendBreak(PortHandle p) {
    PortStatus = 0;
    uint8_t lcr = In(p->Base, kLcr);
    NoInterrupts off;
    WaitTransmitHolding(p->Base);
    Out(p->Base, kData, 0);
    WaitTransmitHolding(p->Base);
    Out(p->Base, kLcr, uint8_t(lcr | 0x40));
    while (!(In(p->Base, kLsr) & 0x40)) {
    }
    Out(p->Base, kLcr, lcr);
}

void SaveUartOf(PortHandle p, UartSnapshot& s) {
    SaveUart(p->Base, s);
}
void RestoreUartOf(PortHandle p, const UartSnapshot& s) {
    RestoreUart(p->Base, s);
}

uint8_t LineStatusOf(PortHandle p) {
    p->LineStatus = In(p->Base, kLsr);
    return p->LineStatus;
}

// Gives the copy and does not read the chip: a read would clear the change bits there, and the
// handler would miss them.
uint8_t ModemStatusOf(PortHandle p) {
    return p->ModemStatus;
}

void SetHardwareFlow(PortHandle p, bool enable, uint16_t high, uint16_t low, uint8_t options) {
    PortStatus = 0;
    if (!enable) {
        p->HwRxMask = p->HwTxMask = 0;
        return;
    }
    if (options == 0) return Report(p, kBadArgument + kReported);
    // The two levels matter only for holding back the peer (bits 1 and 2), so they are not checked
    // when only DSR or CTS is watched.
    if ((options & 3) && (high < 10 || high > p->InSize || low < 10 || low > high))
        return Report(p, kBadSize + kReported);
    p->HwTxMask = p->HwTxLevel = p->HwRxMask = p->HwRxLevel = 0;
    // The mask says which lines count, the level which state means go. Option 0x04 alone gives
    // mask 0x20 and level 0x20, so sending needs DSR high; adding 0x40 makes the level 0 and
    // sending needs it low. The three blocks below work the same way for CTS, DTR and RTS.
    if (options & 0x04) {
        p->HwTxMask |= 0x20;
        if (!(options & 0x40)) p->HwTxLevel |= 0x20;
    }
    if (options & 0x08) {
        p->HwTxMask |= 0x10;
        if (!(options & 0x80)) p->HwTxLevel |= 0x10;
    }
    if (options & 0x01) {
        p->HwRxMask |= 0x01;
        if (!(options & 0x10)) p->HwRxLevel |= 0x01;
    }
    if (options & 0x02) {
        p->HwRxMask |= 0x02;
        if (!(options & 0x20)) p->HwRxLevel |= 0x02;
    }
    p->HwHigh = high;
    p->HwLow = low;
}

uint8_t HardwareFlowState(PortHandle p) {
    if (p->HwRxMask == 0 && p->HwTxMask == 0) return 0;
    // TxBlocked is 1 when a modem line stopped the sending and 2 when an XOFF did, so the latter
    // does not count here.
    bool tx = p->TxBlocked == 1;
    if (p->RxHeld && tx) return 4;
    if (tx) return 2;
    if (p->RxHeld) return 3;
    return 1;
}

void SetSoftwareFlow(PortHandle p, bool enable, uint16_t high, uint16_t low, uint8_t options) {
    PortStatus = 0;
    if (!enable) {
        p->SwFlow = 0;
        return;
    }
    if ((options & sw_flow::kSendXoff) && (high < 10 || high > p->InSize || low < 10 || low > high))
        return Report(p, kBadSize + kReported);
    p->SwFlow = options;
    p->SwHigh = int16_t(high);
    p->SwLow = low;
    p->TxHeld = p->XoffSent = false;
}

uint8_t SoftwareFlowState(PortHandle p) {
    if (p->SwFlow == 0) return 0;
    if (p->XoffSent && p->TxHeld) return 4;
    if (p->XoffSent) return 3;
    if (p->TxHeld) return 2;
    return 1;
}

void SetFlowChars(PortHandle p, uint8_t xon, uint8_t xoff, bool resume) {
    // Lets sending go on without waiting for an XON, for instance when the peer's XON was lost.
    if (resume && p->TxHeld) {
        p->TxHeld = false;
        if (p->OutCount > 0) PortStartTransmit(p);
    }
    // Equal characters are ignored without an error, since StoreReceived could not tell a stop
    // from a go.
    if (xon != xoff) {
        p->XonChar = xon;
        p->XoffChar = xoff;
    }
}

void BufferStatus(PortHandle p, uint16_t& in_free, uint16_t& out_free, uint16_t& in_used,
                  uint16_t& out_used) {
    in_free = uint16_t(p->InSize - p->InCount);
    out_free = uint16_t(p->OutSize - p->OutCount);
    in_used = p->InCount;
    out_used = p->OutCount;
}

// The transmitter-empty cause, taken: the ring's next byte goes, or, with nothing to send or
// the line held, the transmitter rests until a byte is put. Inline: the handler takes it for
// every byte it sends.
[[gnu::always_inline]] inline void TransmitterEmpty(PortHandle p) {
    p->TxIdle = true;
    p->LineStatus |= In(p->Base, kLsr);
    if (p->OutCount != 0 && p->TxBlocked == 0) {
        UartKick(p);
    } else {
        Out(p->Base, kIer, 0x0D);
        p->TxArmed = false;
    }
}

void FlushBuffers(PortHandle p, bool in, bool out) {
    if (in) {
        {
            NoInterrupts off;
            p->InTail = p->InHead;
            p->InCount = 0;
        }
        if (p->RxHeld) {
            p->RxHeld = false;
            bool dtr = p->ModemControl & 0x01, rts = p->ModemControl & 0x02;
            if (p->HwRxMask & 0x01) dtr = p->HwRxLevel & 0x01;
            if (p->HwRxMask & 0x02) rts = p->HwRxLevel & 0x02;
            PortSetModemControl(p, dtr, rts);
        }
        if (p->SwFlow != 0 && p->XoffSent) {
            p->XoffSent = false;
            PortPutChar(p, p->XonChar);
        }
    }
    if (out) {
        NoInterrupts off;
        p->OutTail = p->OutHead;
        p->OutCount = 0;
        // A 16550A in FIFO mode still holds up to 16 of the ring's bytes: they go too (FCR
        // bit 2, with the enable bit and the trigger level that the door's start sets).
        uint8_t iir = In(p->Base, kIir);
        if ((iir & 0xC0) == 0xC0) Out(p->Base, kFcr, 0x85);
        // That read of IIR acknowledges a transmitter-empty cause when it is the one shown:
        // the interrupt never comes, so the cause is taken here as the handler takes it, and
        // the next byte put starts the transmitter again. Otherwise the ring would fill and
        // wait for some other interrupt of the port.
        if ((iir & 0x0F) == 0x02) TransmitterEmpty(p);
    }
}

// A zero argument means that the value is not given. If only one of irq and vector is given, the
// other is derived: IRQ 3 gives vector 0x0B, IRQ 11 gives 0x73, and the reverse. If both are
// given, they are stored as they are.
void SetAddress(uint8_t port, uint16_t base, uint8_t irq, uint8_t vector) {
    if (port >= kPortTableRows) return;
    PortTableRow& row = PortTable[port];
    if (base != 0) row.Base = base;
    if (irq != 0) {
        row.Irq = irq;
        if (vector == 0) row.Vector = uint8_t(irq < 8 ? irq + 8 : irq + 0x68);
    }
    if (vector != 0) {
        row.Vector = vector;
        if (irq == 0) row.Irq = uint8_t(vector <= 15 ? vector - 8 : vector - 0x68);
    }
    // Mode 3 keeps Open from replacing the row just set with one of the built-in rows.
    if (port == 2 || port == 3) Com34Mode = 3;
}

void ExitHandler() {
    pc::rt::ExitProc() = SavedExitProc;
}

}  // namespace

// Tests bits that read as 0 on these UARTs, then checks that the interrupt enable register takes a
// 0. An address that reads 0xFF fails the first test, before anything is written.
bool UartPresent(uint16_t base) {
    uint8_t ier = In(base, kIer);
    if ((ier & 0xF0) || (In(base, kIir) & 0x30) || (In(base, kMcr) & 0xE0)) return false;
    Out(base, kIer, 0);
    bool zero = In(base, kIer) == 0;
    Out(base, kIer, ier);
    return zero;
}

bool UartIrqAnswers(uint16_t base, uint8_t irq) {
    if (irq > 15) return false;
    // The request must still stand when the controller is read. With interrupts on, it could be
    // served first and the bit would be gone.
    NoInterrupts off;
    uint8_t ier = In(base, kIer), mcr = In(base, kMcr);
    uint16_t pic = irq < 8 ? 0x20 : 0xA0;
    auto bit = uint8_t(1 << (irq & 7));
    // OUT2 gates the UART's interrupt line onto the bus; enabling THR empty while THR is
    // empty raises it at once.
    Out(base, kMcr, uint8_t(mcr | 0x08));
    // Cleared first so that the enable below raises a fresh request even if it was already on.
    Out(base, kIer, 0);
    Out(base, kIer, 0x02);
    pc::OutByte(pic, 0x0A);  // OCW3: the next read gives the request register
    bool seen = pc::InByte(pic) & bit;
    Out(base, kIer, ier);
    Out(base, kMcr, mcr);
    return seen;
}

// Returns 0 for no UART, 1 without a scratch register, 2 without a usable FIFO, 3 or 4 with one,
// as named in UartTypeNames. With check false the caller vouches that a UART is there.
UartType DetectUart(uint16_t base, bool check) {
    if (check && !UartPresent(base)) return 0;
    uint8_t scratch = In(base, kScratch);
    Out(base, kScratch, 0xF0);
    if (In(base, kScratch) != 0xF0) return 1;
    Out(base, kScratch, scratch);
    uint8_t saved = In(base, kIir);
    // Asks for the FIFO with a trigger level of 14, then reads back in the top two bits of the
    // identification register what the chip made of it.
    Out(base, kFcr, 0xC1);
    uint8_t after = In(base, kIir);
    // The FIFO was off before the test, so it is emptied and switched off again.
    if ((saved & 0xC0) != 0xC0) {
        Out(base, kFcr, 0x01);
        Out(base, kFcr, 0x00);
    }
    switch (after >> 6) {
        case 2:
            return 3;
        case 3:
            return 4;
        default:
            return 2;  // 01 is no known UART's answer: counted as one without a FIFO
    }
}

void SetFifo(uint16_t base, bool enable, uint8_t level) {
    Out(base, kFcr, 0x01);
    if (!enable) return Out(base, kFcr, 0x00);
    // Rounds down to a trigger level the chip has: 1, 4, 8 or 14. A level of 10 becomes 8.
    Out(base, kFcr, level < 4 ? 0x01 : level < 8 ? 0x41 : level < 14 ? 0x81 : 0xC1);
}

bool FifoEnabled(uint16_t base) {
    return (In(base, kIir) & 0xC0) == 0xC0;
}

void SaveUart(uint16_t base, UartSnapshot& s) {
    s.Ier = In(base, kIer);
    s.Mcr = In(base, kMcr);
    s.Lcr = In(base, kLcr);
    {
        NoInterrupts off;
        Out(base, kLcr, uint8_t(s.Lcr | 0x80));
        s.DivisorLow = In(base, kData);
        s.DivisorHigh = In(base, kIer);
        Out(base, kLcr, s.Lcr);
    }
    if (DetectUart(base, false) == 4) s.FifoState = In(base, kIir);
    for (const PortTableRow& row : PortTable) {
        if (row.Base != base) continue;
        s.OldVector = pc::TheCpu().Vector(row.Vector);
        break;
    }
}

void RestoreUart(uint16_t base, const UartSnapshot& s) {
    Out(base, kIer, s.Ier);
    Out(base, kMcr, s.Mcr);
    {
        // The handler must not run while the data and interrupt enable addresses lead to the
        // divisor.
        NoInterrupts off;
        Out(base, kLcr, uint8_t(s.Lcr | 0x80));
        Out(base, kData, s.DivisorLow);
        Out(base, kIer, s.DivisorHigh);
        Out(base, kLcr, s.Lcr);
    }
    if (DetectUart(base, false) == 4) {
        if ((s.FifoState & 0xC0) == 0xC0)
            SetFifo(base, true, 8);
        else
            SetFifo(base, false, 0);
    }
    for (const PortTableRow& row : PortTable)
        if (row.Base == base) InstallVector(row.Vector, s.OldVector);
}

void UartKick(PortHandle p) {
    if ((p->ModemStatus ^ p->HwTxLevel) & p->HwTxMask) {
        p->TxBlocked = 1;
        return;
    }
    if ((p->SwFlow & sw_flow::kObeyXoff) && p->TxHeld) {
        p->TxBlocked = 2;
        return;
    }
    Out(p->Base, kIer, 0x0F);
    p->TxArmed = true;
    UartSendNow(p, *p->OutTail);
    p->TxBlocked = 0;
    --p->OutCount;
    if (++p->OutTail == p->OutEnd) p->OutTail = p->OutBuf;
}

// Sends a byte past the ring, which lets XON and XOFF overtake queued data. If transmitter-empty
// interrupts are off, TxIdle is left alone; clearing it then would stop PutChar from ever starting
// the transmitter.
void UartSendNow(PortHandle p, uint8_t c) {
    if (p->TxArmed) p->TxIdle = false;
    // No time limit: the transmitter always empties, into the line or, when it is gone,
    // into nothing.
    WaitTransmitHolding(p->Base);
    Out(p->Base, kData, c);
}

void UartInterrupt(uint8_t slot) {
    PortHandle p = PortRegistry[slot];
    if (!p) return;
    for (;;) {
        uint8_t iir = In(p->Base, kIir);
        if (iir & 0x01) break;
        switch ((iir >> 1) & 3) {
            case 3:  // line status
                p->LineStatus |= In(p->Base, kLsr);
                break;
            case 2: {  // received data (or the FIFO's character time-out)
                StoreReceived(p, In(p->Base, kData));
                if (iir & 0xC0) {
                    for (;;) {
                        uint8_t lsr = In(p->Base, kLsr);
                        p->LineStatus |= lsr;
                        if (!(lsr & 0x01)) break;
                        StoreReceived(p, In(p->Base, kData));
                    }
                }
                break;
            }
            case 1:  // transmit holding register empty
                TransmitterEmpty(p);
                break;
            default: {  // modem status
                uint8_t msr = In(p->Base, kMsr);
                p->ModemStatus = uint8_t(msr | (p->ModemStatus & 0x0B));
                if (p->OutCount != 0) UartKick(p);
                break;
            }
        }
    }
    if (p->Options & port_option::kSecondPic) pc::OutByte(0xA0, 0x20);
    pc::OutByte(0x20, 0x20);
    if (!p->Plain8250) {
        // A new edge for an edge-triggered controller if something is still pending.
        uint8_t ier = In(p->Base, kIer);
        Out(p->Base, kIer, 0);
        Out(p->Base, kIer, ier);
    }
}

// From here on, calls through PortDispatch reach this driver. The table is shared, so binding
// replaces whatever was in these entries before.
void BindUartDriver() {
    PortDispatchTable& t = PortDispatch;
    t.OpenFull = OpenFull;
    t.Open = Open;
    t.Close = Close;
    t.SetLine = SetLine;
    t.GetLine = GetLine;
    t.SetModemControl = SetModemControl;
    t.GetModemControl = GetModemControl;
    t.GetChar = GetChar;
    t.PeekChar = PeekChar;
    t.PutChar = PutChar;
    t.StartTransmit = StartTransmit;
    t.CharReady = CharReady;
    t.TransmitReady = TransmitReady;
    t.SendBreak = SendBreak;
    t.Activate = Activate;
    t.Deactivate = Deactivate;
    t.SaveUart = SaveUartOf;
    t.RestoreUart = RestoreUartOf;
    t.ReportError = PortReportErrorCommon;
    t.LineStatus = LineStatusOf;
    t.ModemStatus = ModemStatusOf;
    t.SetHardwareFlow = SetHardwareFlow;
    t.HardwareFlowState = HardwareFlowState;
    t.SetSoftwareFlow = SetSoftwareFlow;
    t.SoftwareFlowState = SoftwareFlowState;
    t.SetFlowChars = SetFlowChars;
    t.BufferStatus = BufferStatus;
    t.FlushBuffers = FlushBuffers;
    t.SetAddress = SetAddress;
    t.Spare = PutChar;
}

void UartDriverInit() {
    for (int i = 0; i < kPortTableRows; ++i) PortTable[i] = kInitialTable[i];
    for (int k = 1; k <= kUartSlots; ++k)
        Entries[k] = pc::TheCpu().AddHandler([k](pc::Registers&) { UartInterrupt(uint8_t(k)); });
    BindUartDriver();
    SavedExitProc = pc::rt::ExitProc();
    pc::rt::ExitProc() = ExitHandler;
}
