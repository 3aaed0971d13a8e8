#include "launch/dos_calls.h"

#include "pc/dos.h"
#include "pc/machine.h"

namespace doscall {

namespace {

pc::FarPtr g_name{};  // 256 bytes for a name
pc::FarPtr g_dta{};   // a search record of 43 bytes

uint16_t Error(const pc::Registers& r) {
    return r.Carry() ? (r.ax ? r.ax : pc::doserr::kAccessDenied) : 0;
}

}  // namespace

void DosCallsInit(pc::FarPtr buffers) {
    g_name = buffers;
    g_dta = g_name + 256;
}

pc::Registers Call(uint16_t ax) {
    pc::Registers r;
    r.ax = ax;
    pc::Intr(0x21, r);
    return r;
}

pc::Registers CallWithName(uint16_t ax, std::string_view name, uint16_t cx) {
    pc::M().mem().WriteAsciiz(g_name, name.substr(0, 255));
    pc::Registers r;
    r.ax = ax;
    r.cx = cx;
    r.ds = g_name.seg;
    r.dx = g_name.off;
    pc::Intr(0x21, r);
    return r;
}

uint16_t Open(std::string_view name, uint8_t mode, uint16_t& handle) {
    pc::Registers r = CallWithName(uint16_t(0x3D00 | mode), name);
    if (!r.Carry()) handle = r.ax;
    return Error(r);
}

uint16_t Create(std::string_view name, uint8_t attributes, uint16_t& handle) {
    pc::Registers r = CallWithName(0x3C00, name, attributes);
    if (!r.Carry()) handle = r.ax;
    return Error(r);
}

uint16_t Close(uint16_t handle) {
    pc::Registers r;
    r.ax = 0x3E00;
    r.bx = handle;
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t Duplicate(uint16_t handle, uint16_t& copy) {
    pc::Registers r;
    r.ax = 0x4500;
    r.bx = handle;
    pc::Intr(0x21, r);
    if (!r.Carry()) copy = r.ax;
    return Error(r);
}

uint16_t ForceDuplicate(uint16_t handle, uint16_t to) {
    pc::Registers r;
    r.ax = 0x4600;
    r.bx = handle;
    r.cx = to;
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t SeekEnd(uint16_t handle) {
    pc::Registers r;
    r.ax = 0x4202;
    r.bx = handle;
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t FindFirst(std::string_view name, uint8_t attributes, uint8_t& found_attributes) {
    pc::Registers get = Call(0x2F00);
    pc::Registers set;
    set.ax = 0x1A00;
    set.ds = g_dta.seg;
    set.dx = g_dta.off;
    pc::Intr(0x21, set);
    pc::Registers r = CallWithName(0x4E00, name, attributes);
    uint16_t error = r.Carry() ? (r.ax ? r.ax : pc::doserr::kFileNotFound) : 0;
    if (!error) found_attributes = pc::M().mem().Byte(g_dta + 0x15);
    set.ax = 0x1A00;
    set.ds = get.es;
    set.dx = get.bx;
    pc::Intr(0x21, set);
    return error;
}

}  // namespace doscall
