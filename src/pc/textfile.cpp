#include "pc/textfile.h"

#include <vector>

#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/runtime.h"

namespace pc::rt {

namespace {

// Buffers for text records come from the program's memory in slots of 208 bytes (the buffer
// and the name), reused as records come and go.
struct SlotPool {
    const Machine* machine = nullptr;
    std::vector<FarPtr> free;
};
SlotPool Pool;

// Free slots are addresses in one machine's memory, so the list is dropped when another machine
// has become current.
FarPtr AcquireSlot() {
    if (Pool.machine != &M()) {
        Pool.machine = &M();
        Pool.free.clear();
    }
    if (!Pool.free.empty()) {
        FarPtr p = Pool.free.back();
        Pool.free.pop_back();
        return p;
    }
    return M().dos().AllocateProgramData(TextRec::kBufferSize + TextRec::kNameSize);
}

// A record may outlive its machine; its slot is then simply forgotten.
void ReleaseSlot(FarPtr p) {
    if (HaveMachine() && Pool.machine == &M()) Pool.free.push_back(p);
}

uint8_t BufferByte(const TextRec& f, uint16_t i) {
    return M().mem().Byte(f.buf_ptr + i);
}

bool Open(TextRec& f, uint16_t mode) {
    if (M().runtime().io_result != 0) return false;
    if (f.mode != fmClosed) CloseText(f);
    // Set before the driver is called, because DosOpen reads it to choose the direction. If the
    // driver fails, it returns to closed before IoError, which may throw.
    f.mode = mode;
    f.buf_pos = f.buf_end = 0;
    if (!f.open_func) {
        IoError(102);
        return false;
    }
    if (uint16_t err = f.open_func(f)) {
        f.mode = fmClosed;
        IoError(err);
        return false;
    }
    return true;
}

// Makes sure a character is in the buffer; false at the end of the file.
bool Fill(TextRec& f) {
    if (f.buf_pos < f.buf_end) return true;
    if (f.mode != fmInput) {
        IoError(104);
        return false;
    }
    if (uint16_t err = f.inout_func(f)) {
        IoError(err);
        return false;
    }
    // A driver that read nothing leaves both positions equal, which means the end of the file.
    return f.buf_pos < f.buf_end;
}

// The runtime's own driver: plain DOS handles in the runtime's file mode.
uint16_t DosRead(TextRec& f) {
    uint16_t done = 0;
    // DOS transfers to host memory, while the record's buffer lies in the machine's, so the data
    // passes through a copy.
    std::vector<uint8_t> tmp(f.buf_size);
    uint16_t err = M().dos().Read(f.handle, tmp.data(), f.buf_size, done);
    if (err) return err;
    M().mem().Write(f.buf_ptr, tmp.data(), done);
    f.buf_pos = 0;
    f.buf_end = done;
    return 0;
}

uint16_t DosWrite(TextRec& f) {
    std::vector<uint8_t> tmp(f.buf_pos);
    M().mem().Read(f.buf_ptr, tmp.data(), f.buf_pos);
    uint16_t done = 0;
    uint16_t err = M().dos().Write(f.handle, tmp.data(), f.buf_pos, done);
    if (err) return err;
    // Compared before buf_pos is cleared, since it holds the number of bytes that should have gone
    // out.
    bool short_write = done < f.buf_pos;
    f.buf_pos = 0;
    return short_write ? 101 : 0;
}

uint16_t DosClose(TextRec& f) {
    uint16_t err = M().dos().Close(f.handle);
    if (!err) f.mode = fmClosed;
    return err;
}

uint16_t DosOpen(TextRec& f) {
    Dos& dos = M().dos();
    std::string name = TextName(f);
    uint16_t err = 0;
    if (f.mode == fmInput) {
        // The mask clears the access bits and keeps the sharing bits of the file mode: 0x42 opens
        // with 0x40 for reading and 0x41 for appending.
        err = dos.Open(name, FileMode() & 0xF8, f.handle);
        f.inout_func = DosRead;
        f.flush_func = nullptr;
    } else {
        bool append = f.mode == fmInOut;
        if (append) {
            err = dos.Open(name, uint8_t((FileMode() & 0xF8) | 1), f.handle);
            uint32_t pos = 0;
            if (!err) dos.Seek(f.handle, 0, 2, pos);
        }
        // Appending falls back to creating the file when it cannot be opened; the result of Create
        // then replaces the first error.
        if (!append || err) err = dos.Create(name, 0, f.handle);
        // Appending is plain output from here on, the one mode WriteText accepts.
        f.mode = fmOutput;
        f.inout_func = DosWrite;
        f.flush_func = DosWrite;
    }
    f.close_func = DosClose;
    return err;
}

}  // namespace

TextRec::TextRec() {
    FarPtr slot = AcquireSlot();
    // Keeps the slot's own address for AssignText and the destructor, even if buf_ptr is pointed
    // elsewhere.
    buffer = slot;
    buf_ptr = slot;
    name = slot + kBufferSize;
    M().mem().SetByte(name, 0);
}

TextRec::~TextRec() {
    // Calls the driver's close alone and ignores its error. Text still in the buffer is not
    // written here, so output needs CloseText or FlushText first.
    if (HaveMachine() && mode != fmClosed && close_func) close_func(*this);
    ReleaseSlot(buffer);
}

std::string TextName(const TextRec& f) {
    return M().mem().ReadAsciiz(f.name, TextRec::kNameSize - 1);
}

void SetTextName(TextRec& f, std::string_view name) {
    // Cut one short of the field to leave room for the closing zero.
    M().mem().WriteAsciiz(f.name, name.substr(0, TextRec::kNameSize - 1));
}

void AssignText(TextRec& f, std::string_view name) {
    f.handle = 0xFFFF;
    f.mode = fmClosed;
    f.buf_size = TextRec::kBufferSize;
    f.buf_ptr = f.buffer;
    f.buf_pos = f.buf_end = 0;
    f.open_func = DosOpen;
    f.inout_func = f.flush_func = f.close_func = nullptr;
    SetTextName(f, name);
}

void ResetText(TextRec& f) {
    Open(f, fmInput);
}
void RewriteText(TextRec& f) {
    Open(f, fmOutput);
}
void AppendText(TextRec& f) {
    Open(f, fmInOut);
}

void CloseText(TextRec& f) {
    if (M().runtime().io_result != 0) return;
    if (f.mode == fmClosed) return IoError(103);
    // DosClose does not write the buffer, so the last partial one goes out first. With checking
    // off, the file is closed even if that write fails.
    if (f.mode == fmOutput && f.buf_pos > 0 && f.inout_func) {
        if (uint16_t err = f.inout_func(f)) IoError(err);
    }
    if (f.close_func) {
        if (uint16_t err = f.close_func(f)) return IoError(err);
    }
    f.mode = fmClosed;
}

bool EofTextSlow(TextRec& f) {
    if (M().runtime().io_result != 0) return true;
    if (f.mode != fmInput) {
        IoError(104);
        return true;
    }
    return !Fill(f) || BufferByte(f, f.buf_pos) == kCtrlZ;
}

bool EolnTextSlow(TextRec& f) {
    if (EofTextSlow(f)) return true;
    return BufferByte(f, f.buf_pos) == '\r';
}

char ReadCharTextSlow(TextRec& f) {
    if (EofTextSlow(f)) return char(kCtrlZ);
    return char(BufferByte(f, f.buf_pos++));
}

void ReadLnText(TextRec& f) {
    while (!EofText(f)) {
        if (BufferByte(f, f.buf_pos++) != '\r') continue;
        // EofText may refill the buffer here, so a line end split between two buffers is still
        // taken whole. A line feed without a carriage return before it does not end a line.
        if (!EofText(f) && BufferByte(f, f.buf_pos) == '\n') ++f.buf_pos;
        return;
    }
}

void WriteText(TextRec& f, std::string_view s) {
    if (M().runtime().io_result != 0) return;
    if (f.mode != fmOutput) return IoError(105);
    for (char c : s) {
        M().mem().SetByte(f.buf_ptr + f.buf_pos, uint8_t(c));
        // Written out as soon as it is full, so there is room for the next character; the driver
        // has to set buf_pos back to 0.
        if (++f.buf_pos >= f.buf_size) {
            if (uint16_t err = f.inout_func(f)) return IoError(err);
        }
    }
}

void WriteLnText(TextRec& f, std::string_view s) {
    WriteText(f, s);
    WriteText(f, "\r\n");
}

void FlushText(TextRec& f) {
    if (M().runtime().io_result != 0) return;
    if (f.mode != fmOutput) return;
    if (f.flush_func) {
        if (uint16_t err = f.flush_func(f)) IoError(err);
    }
}

}  // namespace pc::rt
