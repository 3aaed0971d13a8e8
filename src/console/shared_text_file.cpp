#include "console/shared_text_file.h"

#include "door/drop_file.h"
#include "pc/cpu.h"
#include "pc/pc.h"
#include "pc/runtime.h"

namespace {

using pc::rt::TextRec;

// The DOS open mode computed at open time lives in the record's user data.
constexpr int kOpenModeByte = 0;

// Carry marks a failure, with the DOS error in AX. On success the result is 0 and r.ax still holds
// the call's answer for the caller to read.
uint16_t DosCall(pc::Registers& r) {
    pc::Intr(0x21, r);
    return r.Carry() ? r.ax : 0;
}

uint16_t SharedRead(TextRec& f) {
    pc::Registers r;
    r.ax = 0x3F00;
    r.bx = f.handle;
    r.cx = f.buf_size;
    r.ds = f.buf_ptr.seg;
    r.dx = f.buf_ptr.off;
    if (uint16_t err = DosCall(r)) return err;
    // At the end of the file DOS reads 0 bytes without an error, so both positions are 0 and the
    // buffer is empty.
    f.buf_end = r.ax;
    f.buf_pos = 0;
    return 0;
}

uint16_t SharedWrite(TextRec& f) {
    pc::Registers r;
    r.ax = 0x4000;
    r.bx = f.handle;
    r.cx = f.buf_pos;
    r.ds = f.buf_ptr.seg;
    r.dx = f.buf_ptr.off;
    if (uint16_t err = DosCall(r)) return err;
    bool short_write = r.ax < f.buf_pos;
    f.buf_pos = uint16_t(f.buf_pos - r.ax);
    // A full disk stores fewer bytes than asked: that is the runtime's disk-write error,
    // not a silent loss.
    return short_write ? 101 : 0;
}

uint16_t SharedFlushNothing(TextRec&) {
    return 0;
}

uint16_t SharedClose(TextRec& f) {
    pc::Registers r;
    r.ax = 0x3E00;
    r.bx = f.handle;
    if (uint16_t err = DosCall(r)) return err;
    f.mode = pc::rt::fmClosed;
    return 0;
}

uint16_t OpenHandle(TextRec& f, uint8_t mode) {
    pc::Registers r;
    r.ax = uint16_t(0x3D00 | mode);
    r.ds = f.name.seg;
    r.dx = f.name.off;
    if (uint16_t err = DosCall(r)) return err;
    f.handle = r.ax;
    return 0;
}

// Creates (or truncates) the file, then opens it again so that the sharing mode applies.
uint16_t CreateAndReopen(TextRec& f, uint8_t mode) {
    pc::Registers r;
    r.ax = 0x3C00;
    r.cx = 0;
    r.ds = f.name.seg;
    r.dx = f.name.off;
    if (uint16_t err = DosCall(r)) return err;
    pc::Registers c;
    c.ax = 0x3E00;
    c.bx = r.ax;
    if (uint16_t err = DosCall(c)) return err;
    return OpenHandle(f, mode);
}

uint16_t SharedOpen(TextRec& f) {
    uint16_t access = uint16_t(f.mode - pc::rt::fmClosed);  // input 1, output 2, in/out 3
    // Keeps the sharing bits of the file mode and replaces the low three with the DOS access code:
    // a file mode of 42h gives 40h for input, 41h for output and 42h for in/out.
    auto mode = uint8_t((pc::rt::FileMode() & 0xF8) | (access - 1));
    f.user_data[kOpenModeByte] = mode;
    uint16_t err = 0;
    f.close_func = SharedClose;
    if (f.mode == pc::rt::fmInput) {
        err = OpenHandle(f, mode);
        f.inout_func = SharedRead;
        f.flush_func = SharedFlushNothing;
    } else if (f.mode == pc::rt::fmOutput) {
        err = CreateAndReopen(f, mode);
        f.inout_func = f.flush_func = SharedWrite;
    } else {
        // Opened without creating first, because creation would empty a file that is already
        // there.
        err = OpenHandle(f, mode);
        if (err) err = CreateAndReopen(f, mode);
        if (!err) {
            pc::Registers r;
            r.ax = 0x4202;
            r.bx = f.handle;
            err = DosCall(r);
        }
        f.buf_pos = f.buf_end = 0;
        f.inout_func = f.flush_func = SharedWrite;
        f.mode = pc::rt::fmOutput;
    }
    if (err) f.mode = pc::rt::fmClosed;
    return err;
}

}  // namespace

void AssignShared(TextRec& f, std::string_view name, bool others_read, bool others_write) {
    SetShareMode(others_read, others_write);
    f.handle = 0xFFFF;
    f.mode = pc::rt::fmClosed;
    f.buf_size = TextRec::kBufferSize;
    f.buf_ptr = f.buffer;
    f.buf_pos = f.buf_end = 0;
    // The file mode is read when this routine runs, so a SetShareMode for another file between
    // assigning and opening changes this file's sharing too.
    f.open_func = SharedOpen;
    f.inout_func = f.flush_func = f.close_func = nullptr;
    pc::rt::SetTextName(f, name);
}
