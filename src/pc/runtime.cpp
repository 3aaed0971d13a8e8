#include "pc/runtime.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

#include "pc/crt.h"
#include "pc/dos.h"
#include "pc/host/console.h"
#include "pc/host/fault.h"
#include "pc/video.h"

extern "C" char __executable_start;

namespace pc::rt {

namespace {

Runtime& R() {
    return M().runtime();
}

// Splits the distance from the start of the image into two 16-bit halves: code 0x12345 bytes in
// becomes 0001:2345.
FarPtr ImageAddress(const void* code) {
    auto rel = uint32_t(reinterpret_cast<uintptr_t>(code) -
                        reinterpret_cast<uintptr_t>(&__executable_start));
    return {uint16_t(rel >> 16), uint16_t(rel)};
}

std::string HexWord(uint16_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// The tail has its length byte at 0x80 of the PSP and its text from 0x81; the cut at 126 keeps the
// scan within the PSP. A carriage return ends the text early, and runs of blanks make no empty
// parameters: " /L  2" gives "/L" and "2".
std::vector<std::string> SplitTail() {
    const Memory& mem = M().mem();
    uint16_t psp = M().dos().PspSegment();
    uint8_t len = mem.Byte({psp, 0x80});
    if (len > 126) len = 126;
    std::vector<std::string> params;
    std::string cur;
    for (uint16_t i = 0; i < len; ++i) {
        char c = char(mem.Byte({psp, uint16_t(0x81 + i)}));
        if (c == '\r') break;
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) params.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before the next
            // parameter is gathered.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) params.push_back(std::move(cur));
    return params;
}

bool Skip() {
    return R().io_result != 0;
}

uint16_t FaultErrorCode(host::Fault::Kind kind) {
    switch (kind) {
        case host::Fault::kIntegerDivide:
            return 200;
        case host::Fault::kFloatingPoint:
            return 207;
        case host::Fault::kMemory:
            return 204;
        default:
            return 216;
    }
}

}  // namespace

ExitProcedure& ExitProc() {
    return R().exit_proc;
}
uint16_t& ExitCode() {
    return R().exit_code;
}
FarPtr& ErrorAddr() {
    return R().error_addr;
}
// An exit procedure that clears this flag suppresses the message that RunProgram would print after
// the chain.
bool& ErrorAddrSet() {
    return R().error_addr_set;
}

// Dropping the address marks a plain end, so a halt inside an exit procedure also cancels the
// message of an earlier runtime error.
void Halt(uint16_t code) {
    R().exit_code = code;
    R().error_addr = {};
    R().error_addr_set = false;
    throw ProgramEnd{code};
}

void RunErrorAt(uint16_t code, FarPtr addr) {
    R().exit_code = code;
    R().error_addr = addr;
    R().error_addr_set = true;
    throw ProgramEnd{code};
}

// Must not be inlined: the return address would then belong to the caller of the enclosing
// function, and the error would name the wrong place.
__attribute__((noinline)) void RunError(uint16_t code) {
    RunErrorAt(code, ImageAddress(__builtin_return_address(0)));
}

uint32_t& RandSeed() {
    return M().runtime().rand_seed;
}

// The seed wraps at 32 bits, and the result is the top half of seed times range, which scales it
// below range without a division. With range 100 and seed 0, the seed becomes 1 and gives 0, then
// 134775814 and gives 3.
uint16_t Random(uint16_t range) {
    uint32_t& seed = RandSeed();
    seed = seed * 134775813u + 1u;
    return uint16_t((uint64_t(seed) * range) >> 32);
}

void Randomize() {
    // Hundredths of a second since midnight, mixed with the low 32 bits of the monotonic clock so
    // that two starts within the same hundredth can still differ.
    RandSeed() = uint32_t(M().clock().Now().ns_since_midnight / 10'000'000) ^
                 uint32_t(M().clock().MonotonicNs());
}

int ParamCount() {
    return int(SplitTail().size());
}

std::string ParamStr(int i) {
    if (i == 0) {
        // DOS 3 and later keep the program's path after the environment strings.
        const Memory& mem = M().mem();
        uint16_t env = M().dos().EnvironmentSegment();
        uint16_t off = 0;
        // Two zero bytes in a row end the environment strings, and off stops on the first. The
        // limit ends the scan when no such pair turns up.
        while (off < 0x7FF0 &&
               !(mem.Byte({env, off}) == 0 && mem.Byte({env, uint16_t(off + 1)}) == 0))
            ++off;
        // Skips the two zeros and the 16-bit count that follows them. With "A=B" as the only
        // string, off is 3 and the path starts at 7.
        return mem.ReadAsciiz({env, uint16_t(off + 4)}, 128);
    }
    auto params = SplitTail();
    return i >= 1 && size_t(i) <= params.size() ? params[size_t(i - 1)] : std::string();
}

uint8_t& FileMode() {
    return R().file_mode;
}

uint16_t IOResult() {
    uint16_t r = R().io_result;
    R().io_result = 0;
    return r;
}

void SetIoChecking(bool on) {
    R().io_checking = on;
}
bool IoChecking() {
    return R().io_checking;
}

// With checking on this throws and does not return, so callers put their own state in order first.
// With checking off the first error is kept, and a later one does not replace it.
__attribute__((noinline)) void IoError(uint16_t code) {
    if (R().io_checking) RunErrorAt(code, ImageAddress(__builtin_return_address(0)));
    if (R().io_result == 0) R().io_result = code;
}

void WriteOut(std::string_view s) {
    TheCrt().Write(s);
    if (M().console().IsHeadless()) {
        // The board's log is a host text file: UTF-8 lines that end in LF.
        std::string text = host::Cp437ToLogText(s);
        size_t done = 0;
        host::Files& files = M().files();
        while (done < text.size()) {
            size_t n = 0;
            if (files.Write(2, text.data() + done, text.size() - done, n) != 0 || n == 0) break;
            done += n;
        }
    }
}

namespace {

// Filled by WriteLog and written out by RunProgram once the console has been shut down.
std::string g_held_log;

void WriteStderr(std::string_view s) {
    size_t done = 0;
    host::Files& files = M().files();
    while (done < s.size()) {
        size_t n = 0;
        int e = files.Write(2, s.data() + done, s.size() - done, n);
        if (e == EINTR) continue;
        if (e != 0 || n == 0) break;
        done += n;
    }
}

}  // namespace

void WriteLog(std::string_view line) {
    std::string s(line);
    s += '\n';
    if (!M().console().IsHeadless() && M().files().IsTerminal(2))
        g_held_log += s;
    else
        WriteStderr(s);
}

void WriteLnOut(std::string_view s) {
    WriteOut(s);
    WriteOut("\r\n");
}

void FlushOut() {
    M().console().Present(M().mem(), M().video());
}

// Overwrites the handle without closing it, so a file that is still open has to be closed first.
void Assign(TypedFile& f, std::string_view name) {
    f.name = std::string(name);
    f.handle = 0xFFFF;
    f.open = false;
}

void Reset(TypedFile& f, uint16_t rec_size) {
    if (Skip()) return;
    if (f.open) Close(f);
    uint16_t h = 0;
    if (uint16_t err = M().dos().Open(f.name, FileMode(), h)) return IoError(err);
    // The record is filled in after DOS has opened the file, so a failure leaves it closed.
    f.handle = h;
    // A size of 0 becomes 1, since FileSize divides by it.
    f.rec_size = rec_size ? rec_size : 1;
    f.open = true;
}

void Rewrite(TypedFile& f, uint16_t rec_size) {
    if (Skip()) return;
    if (f.open) Close(f);
    uint16_t h = 0;
    if (uint16_t err = M().dos().Create(f.name, 0, h)) return IoError(err);
    f.handle = h;
    f.rec_size = rec_size ? rec_size : 1;
    f.open = true;
}

void Seek(TypedFile& f, uint32_t rec) {
    if (Skip()) return;
    if (!f.open) return IoError(103);
    uint32_t pos = 0;
    // Records count from 0: record 3 of 128 bytes starts at byte 384.
    if (uint16_t err = M().dos().Seek(f.handle, int32_t(rec * f.rec_size), 0, pos))
        return IoError(err);
}

uint32_t FileSize(TypedFile& f) {
    if (Skip()) return 0;
    if (!f.open) {
        IoError(103);
        return 0;
    }
    // Seeking by 0 from the current position tells where the file stands; after the trip to the
    // end that position is restored, so the next Read or Write goes on from there. A partial last
    // record is not counted: 300 bytes in records of 128 are 2.
    uint32_t here = 0, end = 0, back = 0;
    Dos& dos = M().dos();
    if (uint16_t err = dos.Seek(f.handle, 0, 1, here)) {
        IoError(err);
        return 0;
    }
    dos.Seek(f.handle, 0, 2, end);
    dos.Seek(f.handle, int32_t(here), 0, back);
    return end / f.rec_size;
}

void Read(TypedFile& f, void* rec) {
    if (Skip()) return;
    if (!f.open) return IoError(103);
    auto* p = static_cast<uint8_t*>(rec);
    uint32_t left = f.rec_size;
    while (left > 0) {
        // A DOS transfer is kept to 0xFFF0 bytes, so a record of 65535 goes in two parts, 65520
        // and 15.
        uint16_t chunk = uint16_t(left > 0xFFF0 ? 0xFFF0 : left), done = 0;
        if (uint16_t err = M().dos().Read(f.handle, p, chunk, done)) return IoError(err);
        // Fewer bytes than asked for just go round again; none at all is the end of the file. What
        // was read before it stays in rec.
        if (done == 0) return IoError(100);
        p += done;
        left -= done;
    }
}

void Write(TypedFile& f, const void* rec) {
    if (Skip()) return;
    if (!f.open) return IoError(103);
    auto* p = static_cast<const uint8_t*>(rec);
    uint32_t left = f.rec_size;
    while (left > 0) {
        uint16_t chunk = uint16_t(left > 0xFFF0 ? 0xFFF0 : left), done = 0;
        if (uint16_t err = M().dos().Write(f.handle, p, chunk, done)) return IoError(err);
        // No progress counts as a failed write, which also keeps the loop from running forever.
        if (done == 0) return IoError(101);
        p += done;
        left -= done;
    }
}

void Close(TypedFile& f) {
    if (Skip()) return;
    if (!f.open) return IoError(103);
    uint16_t err = M().dos().Close(f.handle);
    // Marked closed even when DOS reports an error, and before IoError can throw, so the old
    // handle is not used again.
    f.open = false;
    f.handle = 0xFFFF;
    if (err) IoError(err);
}

// Each procedure is unlinked before it is called, so one that halts is not run again. To go on to
// an earlier procedure, it puts that one back into exit_proc, where the loop finds it.
void RunExitChain() {
    Runtime& r = R();
    r.running_exit_chain = true;
    while (r.exit_proc) {
        ExitProcedure p = r.exit_proc;
        r.exit_proc = nullptr;
        try {
            p();
        } catch (const ProgramEnd&) {
            // A halt inside an exit procedure sets the code and goes on with the chain.
        }
    }
}

int RunProgram(void (*main_routine)()) {
    std::optional<host::Fault> fault;
    // Two levels are needed: RunErrorAt in the inner handler throws ProgramEnd, which a handler of
    // the same try would not catch.
    try {
        try {
            fault = host::RunGuarded(main_routine);
            if (!fault) R().exit_code = 0;
        } catch (const std::bad_alloc&) {
            RunErrorAt(203, {});
        }
    } catch (const ProgramEnd&) {
    }
    if (fault) {
        // As the runtime turns the processor's exceptions into runtime errors: a division
        // by zero is 200, a bad floating-point operation 207, a bad memory access 204 and
        // anything else 216, at the faulting instruction. The code that faulted was left
        // where it was, with whatever it had disabled: interrupts are enabled again for the
        // exit chain.
        R().exit_code = FaultErrorCode(fault->kind);
        R().error_addr = fault->at ? ImageAddress(fault->at) : FarPtr{};
        R().error_addr_set = true;
        M().cpu().SetInterruptFlag(true);
    }
    // Runs before the message is decided on, so exit procedures can still change the exit code and
    // the error address.
    RunExitChain();
    Runtime& r = R();
    if (r.error_addr_set) {
        // The runtime's own message, for an error that no exit procedure took over.
        WriteLnOut("Runtime error " + std::to_string(r.exit_code) + " at " +
                   HexWord(r.error_addr.seg) + ":" + HexWord(r.error_addr.off) + ".");
    }
    Machine& m = M();
    if (!m.config().screen_dump.empty())
        host::WriteScreenDump(m.config().screen_dump, m.mem(), m.video());
    if (!m.config().screen_cells.empty())
        host::WriteScreenCells(m.config().screen_cells, m.mem(), m.video());
    m.console().Shutdown(m.mem(), m.video());
    WriteStderr(g_held_log);
    g_held_log.clear();
    // The error level is one byte: an exit code of 256 comes back as 0.
    return r.exit_code & 0xFF;
}

}  // namespace pc::rt
