#include "comm/port.h"

#include "pc/cpu.h"
#include "pc/pc.h"
#include "pc/runtime.h"

uint16_t DefaultPortOptions;
uint16_t FossilPortOptions;
uint16_t ProtectedPortOptions;
uint8_t DefaultXonChar;
uint8_t DefaultXoffChar;
uint8_t Com34Mode;
uint16_t PortStatus;
PortDispatchTable PortDispatch;
PortHandle PortRegistry[kRegistrySlots + 1];

namespace {

pc::ExitProcedure SavedExitProc;

void NotProvided() {
    PortStatus = port_status::kNotProvided;
}

// One stub per kind of entry: each sets 8905, and those with a result answer false or 0.
PortDispatchTable DefaultStubs() {
    PortDispatchTable t{};
    t.OpenFull = [](PortHandle&, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t,
                    uint16_t) { NotProvided(); };
    t.Open = [](PortHandle&, uint8_t, uint16_t, uint16_t) { NotProvided(); };
    t.Close = [](PortHandle&) { NotProvided(); };
    t.SetLine = [](PortHandle, int32_t, uint8_t, uint8_t, uint8_t) { NotProvided(); };
    t.GetLine = [](PortHandle, int32_t&, uint8_t&, uint8_t&, uint8_t&, bool) { NotProvided(); };
    t.SetModemControl = [](PortHandle, bool, bool) { NotProvided(); };
    t.GetModemControl = [](PortHandle, bool&, bool&) { NotProvided(); };
    t.GetChar = [](PortHandle, uint8_t&) { NotProvided(); };
    t.PeekChar = [](PortHandle, uint8_t&, uint16_t) { NotProvided(); };
    t.PutChar = [](PortHandle, uint8_t) { NotProvided(); };
    t.StartTransmit = [](PortHandle) { NotProvided(); };
    t.CharReady = [](PortHandle) {
        NotProvided();
        return false;
    };
    t.TransmitReady = [](PortHandle) {
        NotProvided();
        return false;
    };
    t.SendBreak = [](PortHandle) { NotProvided(); };
    t.Activate = [](PortHandle, bool) { NotProvided(); };
    t.Deactivate = [](PortHandle, bool) { NotProvided(); };
    t.SaveUart = [](PortHandle, UartSnapshot&) { NotProvided(); };
    t.RestoreUart = [](PortHandle, const UartSnapshot&) { NotProvided(); };
    t.ReportError = nullptr;  // no stub: a driver brings its own
    t.LineStatus = [](PortHandle) {
        NotProvided();
        return uint8_t(0);
    };
    t.ModemStatus = [](PortHandle) {
        NotProvided();
        return uint8_t(0);
    };
    t.SetHardwareFlow = [](PortHandle, bool, uint16_t, uint16_t, uint8_t) { NotProvided(); };
    t.HardwareFlowState = [](PortHandle) {
        NotProvided();
        return uint8_t(0);
    };
    t.SetSoftwareFlow = [](PortHandle, bool, uint16_t, uint16_t, uint8_t) { NotProvided(); };
    t.SoftwareFlowState = [](PortHandle) {
        NotProvided();
        return uint8_t(0);
    };
    t.SetFlowChars = [](PortHandle, uint8_t, uint8_t, bool) { NotProvided(); };
    t.BufferStatus = [](PortHandle, uint16_t&, uint16_t&, uint16_t&, uint16_t&) { NotProvided(); };
    t.FlushBuffers = [](PortHandle, bool, bool) { NotProvided(); };
    t.SetAddress = [](uint8_t, uint16_t, uint8_t, uint8_t) { NotProvided(); };
    t.Spare = [](PortHandle, uint8_t) { NotProvided(); };
    return t;
}

}  // namespace

uint16_t GetPortStatus() {
    return PortStatus;
}
void SetPortStatus(uint16_t code) {
    PortStatus = code;
}

void PortReportError(PortHandle h, uint16_t code) {
    if (PortDispatch.ReportError)
        PortDispatch.ReportError(h, code);
    else
        PortStatus = code;
}

void PortReportErrorCommon(PortHandle h, uint16_t code) {
    PortStatus = code;
    if (!h) return;
    if (h->ErrorProc && h->ErrorProc != PortNoErrorProc) h->ErrorProc(h->ErrorData, PortStatus);
    if (h->ReportBaseOnly) PortStatus = uint16_t(PortStatus % port_status::kReported);
}

uint8_t FreeUartSlot() {
    // FOSSIL ports never take slots 1..8, so the lowest free slot there is also the lowest
    // free interrupt entry, and entry k finds its port in slot k.
    for (int slot = 1; slot <= kUartSlots; ++slot)
        if (!PortRegistry[slot]) return uint8_t(slot);
    return 0;
}

uint8_t FreeFossilSlot() {
    for (int slot = kUartSlots + 1; slot <= kRegistrySlots; ++slot)
        if (!PortRegistry[slot]) return uint8_t(slot);
    return 0;
}

void PortSetOptions(PortHandle h, uint16_t bits) {
    if (h) h->Options = uint16_t(h->Options | (bits & ~ProtectedPortOptions));
}

void PortClearOptions(PortHandle h, uint16_t bits) {
    if (h) h->Options = uint16_t(h->Options & ~(bits & ~ProtectedPortOptions));
}

bool PortHasOptions(PortHandle h, uint16_t bits) {
    return h && (h->Options & bits) == bits;
}

void PortSetAbortCheck(PortHandle h, PortAbortCheck check) {
    if (h) h->AbortCheck = check ? check : PortNoAbort;
}

bool PortNoAbort() {
    return false;
}
void PortNoErrorProc(void*, uint16_t&) {}

bool IsPs2Machine() {
    pc::Memory& mem = pc::TheMemory();
    if (mem.Byte(pc::kModelByte) > 0xFC) return false;  // PC, XT, PCjr
    pc::Registers r;
    r.ax = 0xC000;
    r.es = 0;
    r.bx = 0;
    pc::Intr(0x15, r);
    if (r.Carry() || (r.es == 0 && r.bx == 0)) return false;
    pc::FarPtr table{r.es, r.bx};
    uint8_t model = mem.Byte(table + 2), submodel = mem.Byte(table + 3);
    if (submodel & 0x80) return false;
    if (model < 0xFC) return true;
    return model == 0xFC && submodel > 3;
}

void CloseAllPorts() {
    pc::rt::ExitProc() = SavedExitProc;
    for (int slot = 1; slot <= kRegistrySlots; ++slot)
        if (PortRegistry[slot] && PortRegistry[slot]->CloseProc)
            PortRegistry[slot]->CloseProc(PortRegistry[slot]);
}

void PortLayerInit() {
    DefaultPortOptions = 0x0077;
    FossilPortOptions = 0xA000;
    ProtectedPortOptions = port_option::kSecondPic;
    DefaultXonChar = 0x11;
    DefaultXoffChar = 0x13;
    Com34Mode = 2;
    PortStatus = 0;
    PortDispatch = DefaultStubs();
    for (PortHandle& h : PortRegistry) h = nullptr;
    SavedExitProc = pc::rt::ExitProc();
    pc::rt::ExitProc() = CloseAllPorts;
}
