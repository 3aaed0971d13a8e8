#include "launch/dos_calls.h"

#include "pc/dos.h"
#include "pc/pc.h"

namespace doscall {

namespace {

pc::FarPtr g_name{};  // 256 bytes for a name
pc::FarPtr g_dta{};   // a search record of 43 bytes

// A failed call that leaves AX at 0 would look like success to callers that test for nonzero, so
// it is reported as access denied.
uint16_t Error(const pc::Registers& r) {
    return r.Carry() ? (r.ax ? r.ax : pc::doserr::kAccessDenied) : 0;
}

// The name in the layer's own buffer, where a call finds it.
pc::FarPtr PlaceName(std::string_view name) {
    pc::TheMemory().WriteAsciiz(g_name, name.substr(0, 255));
    return g_name;
}

}  // namespace

void DosCallsInit(pc::FarPtr buffers) {
    g_name = buffers;
    // The 256 bytes of the name and the 43 of the search record take 299 of the 304 bytes in
    // kBufferSize.
    g_dta = g_name + 256;
}

pc::Registers Call(uint16_t ax) {
    pc::Registers r;
    r.ax = ax;
    pc::Intr(0x21, r);
    return r;
}

pc::Registers CallWithName(uint16_t ax, std::string_view name, uint16_t cx) {
    PlaceName(name);
    pc::Registers r;
    r.ax = ax;
    r.cx = cx;
    r.ds = g_name.seg;
    r.dx = g_name.off;
    pc::Intr(0x21, r);
    return r;
}

uint16_t Open(std::string_view name, uint8_t mode, uint16_t& handle) {
    return OpenAt(PlaceName(name), mode, handle);
}

uint16_t Create(std::string_view name, uint8_t attributes, uint16_t& handle) {
    return CreateAt(PlaceName(name), attributes, false, handle);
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
    // The caller's variable changes only on success, because after a failure AX holds the error
    // and not a handle. Open and create follow the same rule.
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
    if (!error) found_attributes = pc::TheMemory().Byte(g_dta + 0x15);
    set.ax = 0x1A00;
    set.ds = get.es;
    set.dx = get.bx;
    pc::Intr(0x21, set);
    return error;
}

uint16_t OpenAt(pc::FarPtr name, uint8_t mode, uint16_t& handle) {
    pc::Registers r;
    // The access mode travels in AL: mode 2, read and write, gives AX 0x3D02.
    r.ax = uint16_t(0x3D00 | mode);
    r.ds = name.seg;
    r.dx = name.off;
    pc::Intr(0x21, r);
    if (!r.Carry()) handle = r.ax;
    return Error(r);
}

uint16_t CreateAt(pc::FarPtr name, uint8_t attributes, bool unique, uint16_t& handle) {
    pc::Registers r;
    // 3Ch empties a file that already exists, while 5Ah picks a name not yet in use and writes it
    // behind the directory, so the memory at name needs room for it.
    r.ax = unique ? 0x5A00 : 0x3C00;
    r.cx = attributes;
    r.ds = name.seg;
    r.dx = name.off;
    pc::Intr(0x21, r);
    if (!r.Carry()) handle = r.ax;
    return Error(r);
}

uint16_t DeleteAt(pc::FarPtr name) {
    pc::Registers r;
    r.ax = 0x4100;
    r.ds = name.seg;
    r.dx = name.off;
    pc::Intr(0x21, r);
    return Error(r);
}

namespace {

uint16_t Move(uint16_t ax, uint16_t handle, pc::FarPtr buffer, uint16_t count, uint16_t& done) {
    pc::Registers r;
    r.ax = ax;
    r.bx = handle;
    r.cx = count;
    r.ds = buffer.seg;
    r.dx = buffer.off;
    pc::Intr(0x21, r);
    // After a failure AX is an error code, so the count is forced to 0. A write that runs out of
    // disk space can return no error with done below count, so callers have to compare the two.
    done = r.Carry() ? 0 : r.ax;
    return Error(r);
}

}  // namespace

uint16_t Read(uint16_t handle, pc::FarPtr buffer, uint16_t count, uint16_t& done) {
    return Move(0x3F00, handle, buffer, count, done);
}

uint16_t Write(uint16_t handle, pc::FarPtr buffer, uint16_t count, uint16_t& done) {
    return Move(0x4000, handle, buffer, count, done);
}

uint16_t SeekTo(uint16_t handle, uint32_t position) {
    pc::Registers r;
    r.ax = 0x4200;
    r.bx = handle;
    // The offset is split over CX:DX: position 0x00012345 gives CX 0x0001 and DX 0x2345.
    r.cx = uint16_t(position >> 16);
    r.dx = uint16_t(position);
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t IsRemote(uint16_t handle, bool& remote) {
    pc::Registers r;
    r.ax = 0x440A;
    r.bx = handle;
    pc::Intr(0x21, r);
    if (!r.Carry()) remote = (r.dx & 0x8000) != 0;
    return Error(r);
}

uint16_t Resize(uint16_t segment, uint16_t paragraphs) {
    pc::Registers r;
    r.ax = 0x4A00;
    r.es = segment;
    r.bx = paragraphs;
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t Free(uint16_t segment) {
    pc::Registers r;
    r.ax = 0x4900;
    r.es = segment;
    pc::Intr(0x21, r);
    return Error(r);
}

uint16_t FirstMemoryBlock() {
    pc::Registers r = Call(0x5200);
    return pc::TheMemory().Word(pc::FarPtr{r.es, r.bx} + uint16_t(-2));
}

uint16_t CurrentDirectory(uint8_t drive, pc::FarPtr buffer) {
    pc::Registers r;
    r.ax = 0x4700;
    r.set_dl(drive);
    r.ds = buffer.seg;
    r.si = buffer.off;
    pc::Intr(0x21, r);
    return Error(r);
}

pc::FarPtr ParseName(pc::FarPtr text, pc::FarPtr fcb) {
    pc::Registers r;
    r.ax = 0x2901;
    r.ds = text.seg;
    r.si = text.off;
    r.es = fcb.seg;
    r.di = fcb.off;
    pc::Intr(0x21, r);
    // DOS leaves DS:SI behind the parsed name, so the result can be handed straight back in as the
    // text for a second name.
    return {r.ds, r.si};
}

pc::FarPtr GetVector(uint8_t vector) {
    pc::Registers r = Call(uint16_t(0x3500 | vector));
    return {r.es, r.bx};
}

void SetVector(uint8_t vector, pc::FarPtr handler) {
    pc::Registers r;
    r.ax = uint16_t(0x2500 | vector);
    r.ds = handler.seg;
    r.dx = handler.off;
    pc::Intr(0x21, r);
}

uint16_t Redirect(uint8_t kind, pc::FarPtr local, pc::FarPtr network) {
    pc::Registers r;
    r.ax = 0x5F03;
    r.set_bl(kind);
    r.ds = local.seg;
    r.si = local.off;
    r.es = network.seg;
    r.di = network.off;
    pc::Intr(0x21, r);
    return Error(r);
}

pc::Registers Exec(pc::FarPtr program, pc::FarPtr block) {
    pc::Registers r;
    r.ax = 0x4B00;
    r.ds = program.seg;
    r.dx = program.off;
    r.es = block.seg;
    r.bx = block.off;
    pc::Intr(0x21, r);
    return r;
}

namespace ems {

namespace {

// The expanded memory manager answers with a status in AH and does not use carry, so Error does
// not apply to these calls.
pc::Registers Call67(uint16_t ax, uint16_t bx = 0, uint16_t dx = 0) {
    pc::Registers r;
    r.ax = ax;
    r.bx = bx;
    r.dx = dx;
    pc::Intr(0x67, r);
    return r;
}

}  // namespace

uint8_t Status() {
    return Call67(0x4000).ah();
}

uint8_t Version(uint8_t& version) {
    pc::Registers r = Call67(0x4600);
    version = r.al();
    return r.ah();
}

uint8_t Frame(uint16_t& segment) {
    pc::Registers r = Call67(0x4100);
    // The segment is stored whatever the status, so it means something only when the returned
    // status is 0. The version and the new handle work the same way.
    segment = r.bx;
    return r.ah();
}

uint8_t Allocate(uint16_t pages, uint16_t& handle) {
    pc::Registers r = Call67(0x4300, pages);
    handle = r.dx;
    return r.ah();
}

uint8_t Map(uint16_t handle, uint16_t logical, uint8_t physical) {
    return Call67(uint16_t(0x4400 | physical), logical, handle).ah();
}

uint8_t Release(uint16_t handle) {
    return Call67(0x4500, 0, handle).ah();
}

}  // namespace ems

namespace xms {

pc::FarPtr Entry() {
    pc::Registers r;
    r.ax = 0x4300;
    pc::Intr(0x2F, r);
    // AL 0x80 is the installed mark. Without it there is no entry point to ask for, and the nil
    // pointer returned must not be passed to the calls below.
    if (r.al() != 0x80) return {};
    r = pc::Registers{};
    r.ax = 0x4310;
    pc::Intr(0x2F, r);
    return {r.es, r.bx};
}

bool Allocate(pc::FarPtr entry, uint16_t kilobytes, uint16_t& handle) {
    pc::Registers r;
    r.set_ah(0x09);
    r.dx = kilobytes;
    pc::CallFar(entry, r);
    handle = r.dx;
    // The driver returns AX 1 for success. The handle is written in both cases and is valid only
    // when this is true.
    return r.ax == 1;
}

bool Move(pc::FarPtr entry, pc::FarPtr move_block) {
    pc::Registers r;
    r.set_ah(0x0B);
    r.ds = move_block.seg;
    r.si = move_block.off;
    pc::CallFar(entry, r);
    return r.ax == 1;
}

bool Release(pc::FarPtr entry, uint16_t handle) {
    pc::Registers r;
    r.set_ah(0x0A);
    r.dx = handle;
    pc::CallFar(entry, r);
    return r.ax == 1;
}

}  // namespace xms

}  // namespace doscall
