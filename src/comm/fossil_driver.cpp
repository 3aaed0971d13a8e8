#include "comm/fossil_driver.h"

#include <new>

#include "pc/dos.h"
#include "pc/pc.h"
#include "pc/runtime.h"

pc::Registers FossilRegs;
// The index is the three-bit rate code in the top bits of the line byte. GetLine indexes with it
// and SetLine searches for it, so the order matters: 9600 is entry 7 and goes out as 7 * 32 = 224.
const int32_t FossilBaudTable[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
// Both masks are ANDed onto the status bytes before they are stored; clearing a bit hides that
// signal from callers. FossilDriverInit sets them to let everything through.
uint8_t FossilModemMask;
uint8_t FossilLineMask;

namespace {

using namespace port_status;

// Where function 1Bh writes its answer: the driver's own data, in the program's memory.
pc::FarPtr InfoBuffer;

// Function numbers.
enum : uint8_t {
    kSetLine = 0x00,
    kPutWait = 0x01,
    kGetWait = 0x02,
    kStatus = 0x03,
    kInit = 0x04,
    kDtr = 0x06,
    kPurgeOut = 0x09,
    kPurgeIn = 0x0A,
    kPutNoWait = 0x0B,
    kPeek = 0x0C,
    kFlow = 0x0F,
    kInfo = 0x1B,
};

// Flow control bits of function 0Fh.
enum : uint8_t { kObeyXonXoff = 0x01, kCtsRts = 0x02, kSendXonXoff = 0x08 };

// Sets only AH and DX, so callers load AL, CX or ES:DI beforehand and read the answer from
// FossilRegs afterwards. A null handle addresses port 0.
void Call(PortHandle p, uint8_t function) {
    FossilRegs.set_ah(function);
    FossilRegs.dx = p ? uint16_t(p->PortNumber) : 0;
    pc::Intr(0x14, FossilRegs);
}

void Report(PortHandle p, uint16_t code) {
    PortReportErrorCommon(p, code);
}

// One call refreshes both stored bytes: AL carries the modem status and AH the line status.
void StatusCall(PortHandle p) {
    Call(p, kStatus);
    p->ModemStatus = uint8_t(FossilRegs.al() & FossilModemMask);
    p->LineStatus = uint8_t(FossilRegs.ah() & FossilLineMask);
}

FossilInfo ReadInfo(PortHandle p) {
    pc::Memory& mem = pc::TheMemory();
    FossilInfo info;
    for (uint16_t i = 0; i < FossilInfo::kSize; ++i) mem.SetByte(InfoBuffer + i, 0xFF);
    FossilRegs.cx = FossilInfo::kSize;
    FossilRegs.es = InfoBuffer.seg;
    FossilRegs.di = InfoBuffer.off;
    Call(p, kInfo);
    for (uint16_t i = 0; i < FossilInfo::kSize; ++i) info.bytes[i] = mem.Byte(InfoBuffer + i);
    return info;
}

// The software bits of function 0Fh for the port's SwFlow.
uint8_t SoftwareBits(uint8_t flow) {
    return uint8_t(((flow & sw_flow::kObeyXoff) ? kObeyXonXoff : 0) |
                   ((flow & sw_flow::kSendXoff) ? kSendXonXoff : 0));
}

// Slot 0 means the record was not registered. The registry entry is cleared before the record is
// deleted, so it does not point to freed memory.
void Free(PortHandle& h) {
    if (!h) return;
    if (h->RegistrySlot) PortRegistry[h->RegistrySlot] = nullptr;
    delete h;
    h = nullptr;
}

void Close(PortHandle& h);

void GetLine(PortHandle p, int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
             bool from_driver) {
    if (from_driver) {
        // Only the rate is taken from the driver: a line byte of 0xE3 shifted right by 5 is 7,
        // which is 9600. The frame is set to 8 data bits, no parity and 1 stop bit whatever the
        // byte says. Without from_driver the remembered values are returned and no call is made.
        FossilInfo info = ReadInfo(p);
        p->Baud = FossilBaudTable[info.LineByte() >> 5];
        p->Parity = 0;
        p->DataBits = 8;
        p->StopBits = 1;
    }
    baud = p->Baud;
    parity = p->Parity;
    data_bits = p->DataBits;
    stop_bits = p->StopBits;
}

// The handle stays null until everything has succeeded, so on failure the caller has PortStatus
// and nothing to free. The two buffer sizes are ignored because the FOSSIL owns the buffers.
void Open(PortHandle& h, uint8_t port, uint16_t, uint16_t) {
    PortStatus = 0;
    h = nullptr;
    FossilRegs.bx = 0;
    FossilRegs.set_ah(kInit);
    FossilRegs.dx = port;
    pc::Intr(0x14, FossilRegs);
    // Without the signature in AX nobody answered the initialise call, and no record is made.
    if (FossilRegs.ax != kFossilSignature) {
        PortStatus = kNoFossil;
        return;
    }
    auto* p = new (std::nothrow) PortRecord;
    if (!p) {
        PortStatus = kNoMemory;
        return;
    }
    uint8_t slot = FreeFossilSlot();
    // Slot 0 is the answer for a full registry, so usable slots start at 1.
    if (slot == 0) {
        delete p;
        PortStatus = kNoSlot;
        return;
    }
    PortRegistry[slot] = p;
    p->RegistrySlot = slot;
    p->PortNumber = port;
    p->ModemControl = 0;
    p->SwFlow = 0;
    p->HwRxMask = p->HwTxMask = 0;
    p->TxHeld = p->XoffSent = p->RxHeld = false;
    p->XonChar = DefaultXonChar;
    p->XoffChar = DefaultXoffChar;
    p->Options = uint16_t(DefaultPortOptions | FossilPortOptions);
    p->TxIdle = true;
    p->LocalRings = false;
    // The FOSSIL keeps the buffers: the record's rings stay empty and their sizes say
    // "as much as the FOSSIL takes".
    p->InSize = p->OutSize = 65535;
    p->InCount = p->OutCount = 0;
    p->CloseProc = Close;
    p->ErrorProc = PortNoErrorProc;
    p->ErrorData = nullptr;
    p->AbortCheck = PortNoAbort;
    p->ReportBaseOnly = false;
    int32_t baud = 0;
    uint8_t parity = 0, data = 0, stop = 0;
    // Called for its effect on the record, not for the locals: it fills in the current rate, which
    // SetLine falls back on when asked for rate 0.
    GetLine(p, baud, parity, data, stop, true);
    h = p;
}

void SetLine(PortHandle p, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);

void OpenFull(PortHandle& h, uint8_t port, int32_t baud, uint8_t parity, uint8_t data_bits,
              uint8_t stop_bits, uint16_t in_size, uint16_t out_size, uint16_t options) {
    Open(h, port, in_size, out_size);
    if (PortStatus != 0) return;
    SetLine(h, baud, parity, data_bits, stop_bits);
    if (PortStatus != 0) {
        // The reason for the failure is kept across the clean-up, so the caller sees why the line
        // could not be set. The handle is null again afterwards.
        uint16_t failure = PortStatus;
        Free(h);
        PortStatus = failure;
        return;
    }
    // The caller's options replace the defaults Open put in, except for the kSecondPic bit, which
    // is carried over.
    h->Options = uint16_t(options | (h->Options & port_option::kSecondPic));
}

// No FOSSIL call: the port stays initialised in the FOSSIL, for the board and whatever runs
// after the door.
void Close(PortHandle& h) {
    PortStatus = 0;
    if (!h) return;
    // Free clears only the local copy of the handle, so the caller's own is cleared separately.
    // Closing a null handle is harmless and just resets PortStatus.
    PortHandle* slot_handle = &h;
    PortHandle p = h;
    Free(p);
    *slot_handle = nullptr;
}

void SetLine(PortHandle p, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
    PortStatus = 0;
    // Rate 0 means keep the present one. It still has to be found in the table, because rate and
    // frame travel in the same byte.
    int32_t wanted = baud == 0 ? p->Baud : baud;
    int code = -1;
    for (int i = 0; i < 8; ++i)
        if (FossilBaudTable[i] == wanted) code = i;
    if (code < 0) return Report(p, kBadBaud);
    static constexpr int kParityCode[5] = {0, 1, 3, -1, -1};
    // Parities 0, 1 and 2 become codes 0, 1 and 3; 3 and 4 have no code here and are refused.
    // Testing for more than 4 first keeps the index inside the array.
    if (parity > 4 || kParityCode[parity] < 0) return Report(p, kFossilParity);
    if (data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2)
        return Report(p, kBadArgument + kReported);
    // Rate code, parity, stop bits and data bits are packed from the top down. 9600 with 8 data
    // bits, no parity and 1 stop bit is 7 * 32 + 0 + 0 + 3 = 227, or 0xE3.
    auto passed =
        uint16_t(code * 32 + kParityCode[parity] * 8 + (stop_bits - 1) * 4 + (data_bits - 5));
    // The packed value is at most 255, so AH is zero, which is the number of the set-line
    // function.
    FossilRegs.ax = passed;
    FossilRegs.dx = uint16_t(p->PortNumber & 7);
    pc::Intr(0x14, FossilRegs);
    // A FOSSIL answers with the port's status; registers that come back as they went mean
    // nobody took the call.
    if (FossilRegs.ax == passed) return Report(p, kFossilLine);
    // The record changes only after the FOSSIL has answered, so a refused request leaves the old
    // settings in place.
    if (baud != 0) p->Baud = baud;
    p->Parity = parity;
    p->DataBits = data_bits;
    p->StopBits = stop_bits;
}

// Only DTR reaches the FOSSIL; RTS is merely noted in bit 1 of ModemControl.
void SetModemControl(PortHandle p, bool dtr, bool rts) {
    FossilRegs.set_al(dtr ? 1 : 0);
    Call(p, kDtr);
    p->ModemControl = uint8_t((p->ModemControl & ~0x03) | (dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

// The state cannot be read back: both outputs are set to true and an error is reported, so check
// PortStatus before using them.
void GetModemControl(PortHandle p, bool& dtr, bool& rts) {
    dtr = rts = true;
    Report(p, kNotOnFossil + kReported);
}

bool CharReady(PortHandle p) {
    StatusCall(p);
    return p->LineStatus & 0x01;
}

bool TransmitReady(PortHandle p) {
    StatusCall(p);
    return p->LineStatus & 0x20;
}

void GetChar(PortHandle p, uint8_t& c) {
    PortStatus = 0;
    // Function 02h waits for a character, so an empty buffer is turned away here first. In that
    // case c is left as it was, whereas a timeout sets it to 0xFF.
    if (!CharReady(p)) return Report(p, kNoCharacter + kReported);
    Call(p, kGetWait);
    if ((FossilRegs.ah() & 0x07) == 0x07) {
        c = 0xFF;
        return Report(p, kTimedOut + kReported);
    }
    c = FossilRegs.al();
    p->LineStatus = uint8_t(FossilRegs.ah() & FossilLineMask);
}

void PeekChar(PortHandle p, uint8_t& c, uint16_t n) {
    PortStatus = 0;
    // The FOSSIL can show only the next character, so looking further ahead is an error.
    if (n != 1) {
        c = 0xFF;
        return Report(p, kBadArgument + kReported);
    }
    Call(p, kPeek);
    if (FossilRegs.ah() == 0xFF) return Report(p, kNoCharacter + kReported);
    c = FossilRegs.al();
    p->LineStatus = uint8_t(FossilRegs.ah() & FossilLineMask);
}

void PutChar(PortHandle p, uint8_t c) {
    PortStatus = 0;
    FossilRegs.set_al(c);
    // With kFossilWaitPut the call holds the door until the FOSSIL has room. Without it a full
    // buffer answers 0 in AX and the character is not queued, so the caller has to send it again.
    if (p->Options & port_option::kFossilWaitPut) {
        Call(p, kPutWait);
    } else {
        Call(p, kPutNoWait);
        if (FossilRegs.ax == 0) return Report(p, kBufferFull + kReported);
    }
    p->ModemStatus = uint8_t(FossilRegs.al() & FossilModemMask);
    p->LineStatus = uint8_t(FossilRegs.ah() & FossilLineMask);
}

// Sets PortStatus directly and skips the error reporter, unlike NotOnFossil below.
void NotProvided(PortHandle) {
    PortStatus = kNotProvided;
}

void NotOnFossil(PortHandle p) {
    Report(p, kNotOnFossil + kReported);
}

void SendBreak(PortHandle p) {
    NotOnFossil(p);
}

// Nothing to do for these four: the FOSSIL looks after the UART, and a snapshot passed in is left
// untouched.
void Activate(PortHandle, bool) {}
void Deactivate(PortHandle, bool) {}
void SaveUartOf(PortHandle, UartSnapshot&) {}
void RestoreUartOf(PortHandle, const UartSnapshot&) {}

uint8_t LineStatusOf(PortHandle p) {
    StatusCall(p);
    return p->LineStatus;
}

uint8_t ModemStatusOf(PortHandle p) {
    StatusCall(p);
    return p->ModemStatus;
}

// Each call states the whole flow setting, so callers combine hardware and software bits; sending
// one kind alone would switch the other off.
void Flow(PortHandle p, uint8_t bits) {
    FossilRegs.set_al(bits);
    Call(p, kFlow);
}

void SetHardwareFlow(PortHandle p, bool enable, uint16_t, uint16_t, uint8_t options) {
    PortStatus = 0;
    if (!enable) {
        // Turning hardware flow off sends the software bits again so that they survive.
        Flow(p, SoftwareBits(p->SwFlow));
        p->HwRxMask = 0;
        return;
    }
    // The FOSSIL knows one hardware flow: RTS for what it receives and CTS for what it sends,
    // both together.
    if ((options & 0x0A) != 0x0A) return Report(p, kBadArgument);
    Flow(p, uint8_t(kCtsRts | SoftwareBits(p->SwFlow)));
    // HwRxMask serves as a plain on/off flag here; HardwareFlowState and SetSoftwareFlow test it
    // for 1.
    p->HwRxMask = 1;
}

uint8_t HardwareFlowState(PortHandle p) {
    return p->HwRxMask == 1 ? 1 : 0;
}

// The mirror of SetHardwareFlow: the hardware bits are kept whichever way the software flow goes.
// The two thresholds are ignored. The options are remembered in SwFlow, where SetHardwareFlow
// finds them.
void SetSoftwareFlow(PortHandle p, bool enable, uint16_t, uint16_t, uint8_t options) {
    PortStatus = 0;
    uint8_t hardware = p->HwRxMask == 1 ? kCtsRts : 0;
    if (!enable) {
        Flow(p, hardware);
        p->SwFlow = 0;
        return;
    }
    Flow(p, uint8_t(hardware | SoftwareBits(options)));
    p->SwFlow = options;
}

uint8_t SoftwareFlowState(PortHandle p) {
    return p->SwFlow != 0 ? 1 : 0;
}

void SetFlowChars(PortHandle p, uint8_t, uint8_t, bool) {
    NotOnFossil(p);
}

void BufferStatus(PortHandle p, uint16_t& in_free, uint16_t& out_free, uint16_t& in_used,
                  uint16_t& out_used) {
    FossilInfo info = ReadInfo(p);
    in_free = info.InFree();
    in_used = uint16_t(info.InSize() - info.InFree());
    // Without kFossilRawFree the free share is compared in whole percent: of 4096 bytes, 3727 free
    // is 90 and reports no room, while 3728 free is 91 and reports 65535.
    uint16_t size = info.OutSize(), free = info.OutFree();
    bool fix = p->Options & port_option::kFossilFixCounts;
    if (p->Options & port_option::kFossilRawFree) {
        // With kFossilFixCounts a buffer one byte short of empty counts as empty: 4095 free of
        // 4096 is reported as 4096.
        out_free = fix && size != 0 && free == size - 1 ? size : free;
    } else {
        // Room is reported as all or nothing: a writer that checks for room waits until the
        // FOSSIL's buffer is nearly empty.
        out_free = size != 0 && uint32_t(free) * 100 / size > 90 ? 65535 : 0;
    }
    // Worked out from the FOSSIL's real figures, not from the all-or-nothing out_free above.
    out_used = uint16_t(size - free);
    // The same correction for the used count, so that a caller waiting for zero is not held up by
    // a single byte.
    if (fix && out_used == 1) out_used = 0;
}

void FlushBuffers(PortHandle p, bool in, bool out) {
    if (in) Call(p, kPurgeIn);
    if (out) Call(p, kPurgeOut);
}

void SetAddress(uint8_t, uint16_t, uint8_t, uint8_t) {
    // There is no port record to report against, so the status is set directly.
    PortStatus = kNotOnFossil + kReported;
}

}  // namespace

// The table is shared by all ports, so binding also redirects calls for ports that are already
// open. Bind before opening.
void BindFossilDriver() {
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
    // The FOSSIL starts its own transmitter. The entry gets the default's answer even when
    // the UART driver was bound before: the UART's start on a FOSSIL port, which has no
    // rings, would send from a nil pointer.
    t.StartTransmit = NotProvided;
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

void FossilDriverInit() {
    FossilModemMask = 0xFF;
    FossilLineMask = 0xFF;
    FossilRegs = {};
    InfoBuffer = pc::rt::ProgramData(FossilInfo::kSize);
    BindFossilDriver();
}
