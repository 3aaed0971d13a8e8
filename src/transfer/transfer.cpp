#include "transfer/transfer.h"

#include <cstring>

#include "comm/port_ops.h"
#include "comm/utility.h"
#include "io/output.h"
#include "launch/environment.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/extension.h"
#include "pc/pc.h"
#include "pc/runtime.h"

int32_t TimeZoneHours = 0;

namespace {

constexpr uint8_t kPadByte = 0x1A;
constexpr uint8_t kSearchAttributes = 0x27;  // read-only, hidden, system, archive
constexpr uint16_t kFindDataSize = 318;
constexpr uint16_t kNameArea = 80;
constexpr uint16_t kNoMoreFiles = 18;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
// About two seconds.
constexpr uint16_t kDrainBeforeSessionTicks = 36;

// The day number of 1970-01-01, the start of the receiver's clock.
JulianDate UnixEpochDay = 0;

// The DOS areas that the file calls hand to DOS: a name, a disk transfer area and a read
// buffer. They are taken from the program's data area at the first transfer of a machine's
// life, since the program data is fixed and most doors never send a file.
pc::FarPtr NameArea{}, FindArea{}, ReadArea{};

void NeedDosAreas() {
    if (!ReadArea.IsNil()) return;
    NameArea = pc::rt::ProgramData(kNameArea);
    FindArea = pc::rt::ProgramData(kFindDataSize);
    ReadArea = pc::rt::ProgramData(kDiskBufferSize);
}

// The line is told that a session starts or has ended (the PC's extension service on INT 2Fh), so
// that whatever translates the caller's bytes lets the session's bytes pass untouched. What
// was sent before the session goes out first, translated as it was meant: the transmit ring
// is given a moment to empty before the start is told.
void TellLineTransfer(PortHandle port, bool starting) {
    if (!port) return;
    uint16_t kept = PortStatus;
    if (starting && PortOutUsed(port) != 0) {
        EventTimer t;
        TimerStart(t, kDrainBeforeSessionTicks);
        while (PortOutUsed(port) != 0 && !TimerExpired(t)) GiveTimeSlice();
    }
    PortStatus = kept;
    pc::Registers r;
    r.set_ah(pc::extension::kService);
    r.set_al(starting ? pc::extension::kTransferStarts : pc::extension::kTransferEnds);
    r.dx = port->PortNumber;
    pc::Intr(0x2F, r);
}

uint16_t DosCall(pc::Registers& r) {
    pc::Intr(0x21, r);
    // DOS signals failure by the carry flag with the code in AX. Without carry AX may be a result,
    // such as a handle, and must not be taken for an error.
    return r.Carry() ? r.ax : 0;
}

pc::FarPtr PutName(std::string_view name) {
    NeedDosAreas();
    pc::TheMemory().WriteAsciiz(NameArea, name.substr(0, 79));
    return NameArea;
}

// Opens with the transfer mode in place of the runtime's own file mode, as a file variable
// is opened, and puts the runtime's mode back.
uint16_t OpenForReading(std::string_view name, uint8_t& saved_mode, uint16_t& handle) {
    pc::FarPtr p = PutName(name);
    saved_mode = pc::rt::FileMode();
    // The mode is a runtime global shared with the program's own file calls, so it is changed just
    // for the open and put back whether or not that succeeds.
    pc::rt::FileMode() = TransferFileMode;
    pc::Registers r;
    r.ax = uint16_t(0x3D00 | pc::rt::FileMode());
    r.ds = p.seg;
    r.dx = p.off;
    uint16_t err = DosCall(r);
    pc::rt::FileMode() = saved_mode;
    if (!err) handle = r.ax;
    return err;
}

uint16_t CloseHandle(uint16_t handle) {
    pc::Registers r;
    r.ax = 0x3E00;
    r.bx = handle;
    return DosCall(r);
}

uint16_t SeekTo(uint16_t handle, uint32_t pos, uint8_t whence, uint32_t& now) {
    pc::Registers r;
    r.ax = uint16_t(0x4200 | whence);
    r.bx = handle;
    // The position travels in two halves, high word in CX: 0x12345 goes as CX = 1 and DX = 0x2345.
    // The new position comes back in DX:AX.
    r.cx = uint16_t(pos >> 16);
    r.dx = uint16_t(pos);
    uint16_t err = DosCall(r);
    if (!err) now = (uint32_t(r.dx) << 16) | r.ax;
    return err;
}

uint16_t ReadInto(uint16_t handle, uint8_t* dst, uint16_t n, uint16_t& done) {
    NeedDosAreas();
    pc::Registers r;
    r.ax = 0x3F00;
    r.bx = handle;
    r.cx = n;
    r.ds = ReadArea.seg;
    r.dx = ReadArea.off;
    done = 0;
    if (uint16_t err = DosCall(r)) return err;
    done = r.ax;
    pc::TheMemory().Read(ReadArea, dst, done);
    return 0;
}

// The long-name search of DOS (714Eh, 714Fh, 71A1h): the find-data record holds a host
// file's name whole, where the find-first record of 4Eh keeps 12 characters of it.
void SearchClose(TransferSearchRec& rec) {
    // The flag makes a second close harmless, so the search can be closed both at its end and with
    // the record.
    if (!rec.open) return;
    pc::Registers r;
    r.ax = 0x71A1;
    r.bx = rec.handle;
    pc::Intr(0x21, r);
    rec.open = false;
}

uint16_t SearchCall(bool first, std::string_view mask, TransferSearchRec& rec) {
    NeedDosAreas();
    pc::Memory& mem = pc::TheMemory();
    pc::Registers r;
    r.es = FindArea.seg;
    r.di = FindArea.off;
    r.si = 1;  // times as DOS dates and times
    if (first) {
        SearchClose(rec);
        pc::FarPtr p = PutName(mask);
        r.ax = 0x714E;
        r.cx = kSearchAttributes;
        r.ds = p.seg;
        r.dx = p.off;
    } else {
        if (!rec.open) return kNoMoreFiles;
        r.ax = 0x714F;
        r.bx = rec.handle;
    }
    uint16_t err = DosCall(r);
    if (err) {
        if (!first) SearchClose(rec);
        return err;
    }
    if (first) {
        rec.handle = r.ax;
        rec.open = true;
    }
    rec.attribute = uint8_t(mem.Dword(FindArea));
    rec.dateTime = mem.Dword(FindArea + 0x14);
    rec.size = int32_t(mem.Dword(FindArea + 0x20));
    rec.name = mem.ReadAsciiz(FindArea + 0x2C, 255);
    return 0;
}

bool IsSeparator(char c) {
    // DOS separates with a backslash; the PC takes a slash as well, so host paths work.
    return c == ':' || c == '\\' || c == '/';
}

// Everything up to the last separator of a mask, the final backslash left off unless it
// follows a colon or is the first character.
PStr79 MaskDirectory(const PStr79& mask) {
    std::string_view m = mask;
    size_t cut = std::string_view::npos;
    for (size_t i = 0; i < m.size(); ++i)
        if (IsSeparator(m[i])) cut = i;
    if (cut == std::string_view::npos) return {};
    // For C:*.ZIP the result is "C:". Without the colon the drive would be lost.
    if (m[cut] == ':') return m.substr(0, cut + 1);
    // C:\*.ZIP keeps its backslash and gives "C:\", because "C:" alone means the current directory
    // of the drive. C:\FILES\*.ZIP goes on to the last line and gives "C:\FILES".
    if (cut == 0 || m[cut - 1] == ':') return m.substr(0, cut + 1);
    return m.substr(0, cut);
}

}  // namespace

void TransferCreate(TransferRecord*& record, PortHandle port, uint16_t options) {
    PortStatus = 0;
    record = nullptr;
    void* mem = nullptr;
    if (!TryGetMem(mem, sizeof(TransferRecord)))
        return PortReportError(port, port_status::kNoMemory);
    uint8_t* buffer = nullptr;
    if (!TryGetMem(buffer, kDiskBufferSize)) {
        // The record's memory is already taken, so it goes back before the failure is reported;
        // record is still null then.
        FreeMemNil(mem, sizeof(TransferRecord));
        return PortReportError(port, port_status::kNoMemory);
    }
    // The record is built in memory from the runtime's heap, so its destructor is called by hand
    // in TransferDestroy before the memory is freed.
    record = new (mem) TransferRecord();
    TransferRecord& t = *record;
    t.port = port;
    t.options = options;
    t.NextFileHook = NextMaskFile;
    t.OpenSendHook = OpenForSend;
    t.ReadBlockHook = ReadForSend;
    t.diskBuffer = buffer;
    // Ten bits to a byte: 19200 baud gives 1920. Without a port it is 0, and the time estimates
    // come out as 0.
    t.cps = uint16_t(port ? port->Baud / 10 : 0);
}

void TransferDestroy(TransferRecord*& record) {
    if (!record) return;
    // A session left without its end: the line goes back to the caller's terminal.
    if (record->statusNesting > 0) TellLineTransfer(record->port, false);
    SearchClose(record->searchRec);
    FreeMemNil(record->diskBuffer, kDiskBufferSize);
    record->~TransferRecord();
    void* mem = record;
    FreeMemNil(mem, sizeof(TransferRecord));
    record = nullptr;
}

void SetStatusHook(ProtocolHandle h, TransferStatusProc hook) {
    (*h)->StatusHook = hook;
}

void SetFileMask(ProtocolHandle h, std::string_view mask) {
    (*h)->fileMask = mask.substr(0, 79);
}

void TransferReset(ProtocolHandle h) {
    TransferRecord& t = **h;
    // Inside an open status window the size of the current file is kept, so the display does not
    // fall back to zero.
    if (t.statusNesting == 0) {
        t.fileSize = 0;
        t.bytesRemaining = 0;
    }
    t.bytesTransferred = 0;
    t.elapsedTicks = 0;
    t.retryCount = 0;
    t.totalErrors = 0;
}

void StatusCall(ProtocolHandle h, bool starting, bool ending) {
    uint16_t kept = PortStatus;
    // These two codes are steps of the protocol and not errors, so the hook sees 0. The real
    // status is put back afterwards, whatever the hook did to it.
    if (PortStatus == transfer_status::kHeaderReady || PortStatus == transfer_status::kWaiting)
        PortStatus = 0;
    if ((*h)->StatusHook) (*h)->StatusHook(h, starting, ending);
    PortStatus = kept;
}

void StatusBegin(ProtocolHandle h) {
    if ((*h)->statusNesting == 0) TellLineTransfer((*h)->port, true);
    StatusCall(h, (*h)->statusNesting == 0, false);
    ++(*h)->statusNesting;
}

void StatusEnd(ProtocolHandle h) {
    TransferRecord& t = **h;
    if (t.statusNesting == 0) return;
    --t.statusNesting;
    StatusCall(h, false, t.statusNesting == 0);
    if (t.statusNesting == 0) TellLineTransfer(t.port, false);
}

pc::PString<64> TransferDisplayName(ProtocolHandle h) {
    std::string_view n = (*h)->fileName;
    size_t cut = 0;
    for (size_t i = 0; i < n.size(); ++i)
        if (IsSeparator(n[i])) cut = i + 1;
    return n.substr(cut, 64);
}

int32_t TransferFileSize(ProtocolHandle h) {
    return (*h)->fileSize;
}

int32_t TransferBytesSent(ProtocolHandle h) {
    TransferRecord& t = **h;
    // Bytes still waiting in the port's output buffer have not reached the line, so they are taken
    // off without their protocol overhead. With blocks of 1024, an overhead of 20 and 2100 bytes
    // waiting, two blocks make 40 of overhead, and 10240 transferred becomes 10240 - 2060 = 8180.
    // Less than one block waiting is not corrected for.
    int32_t n = PortOutUsed(t.port);
    if (n < t.blockSize) return t.bytesTransferred;
    int32_t overhead = t.blockSize ? (n / t.blockSize) * t.blockOverhead : t.blockOverhead;
    int32_t sent = t.bytesTransferred - (n - overhead);
    return sent > 0 ? sent : 0;
}

int32_t TransferBytesLeft(ProtocolHandle h) {
    int32_t left = (*h)->fileSize - TransferBytesSent(h);
    return left > 0 ? left : 0;
}

int32_t TransferElapsedTicks(ProtocolHandle h) {
    return (*h)->elapsedTicks;
}

uint16_t TransferErrors(ProtocolHandle h) {
    return (*h)->totalErrors;
}

int32_t TransferStartOffset(ProtocolHandle h) {
    return (*h)->startOffset;
}

int32_t TransferEstimateSecs(ProtocolHandle h, int32_t bytes) {
    if (bytes == 0) return 0;
    const TransferRecord& t = **h;
    // The turnaround is in milliseconds and is counted as characters that could have been sent
    // meanwhile. With cps 1920, no turnaround, blocks of 1024 and an overhead of 20, the
    // efficiency is 102400 / 1044 = 98 per cent and the rate 1881, so 188100 bytes take 100
    // seconds.
    int32_t lost = int32_t(t.cps) * t.turnaround / 1000;
    int32_t efficiency = int32_t(t.blockSize) * 100 / (t.blockSize + t.blockOverhead + lost);
    int32_t rate = int32_t(t.cps) * efficiency / 100;
    return rate > 0 ? bytes / rate : 0;
}

bool NextMaskFile(ProtocolHandle h, PStr79& name) {
    TransferRecord& t = **h;
    PortStatus = 0;
    if (t.fileMask.empty()) {
        PortReportError(t.port, transfer_status::kNoFileMask);
        PortStatus = transfer_status::kNoFileMask;
        return false;
    }
    uint16_t err = 0;
    if (t.firstSearch) {
        err = SearchCall(true, t.fileMask, t.searchRec);
        // DOS says "no more files" for a wildcard that matches nothing and "file not found"
        // for a plain name that is not there: to the sysop both are a mask without a file.
        if (err == kNoMoreFiles || err == kFileNotFound) {
            PortReportError(t.port, transfer_status::kNoFiles);
            name = "";
            return false;
        }
        if (!err) t.firstSearch = false;
    } else {
        err = SearchCall(false, {}, t.searchRec);
    }
    if (err) {
        name = "";
        if (err == kPathNotFound) PortReportError(t.port, transfer_status::kPathNotFound);
        return false;
    }
    PStr79 dir = MaskDirectory(t.fileMask);
    PStr found = dir;
    if (!dir.empty() && !IsSeparator(dir[dir.size() - 1])) found += '\\';
    found += t.searchRec.name;
    t.wholeName = found;
    t.nameCut = found.size() > 79;
    name = std::string_view(found).substr(0, 79);
    return true;
}

void OpenForSend(ProtocolHandle h) {
    TransferRecord& t = **h;
    PortStatus = 0;
    if (t.fileOpen) return;
    if (t.fileName.empty() || t.nameCut) return PortReportError(t.port, kFileNotFound);
    uint16_t handle = 0;
    uint16_t err = OpenForReading(t.fileName, t.savedFileMode, handle);
    if (err) return PortReportError(t.port, err);
    uint32_t size = 0, back = 0;
    err = SeekTo(handle, 0, 2, size);
    if (!err) err = SeekTo(handle, 0, 0, back);
    pc::Registers r;
    if (!err) {
        r.ax = 0x5700;
        r.bx = handle;
        err = DosCall(r);
    }
    if (err) {
        CloseHandle(handle);
        return PortReportError(t.port, err);
    }
    t.file = handle;
    t.fileSize = int32_t(size);
    t.bytesRemaining = t.fileSize;
    StatusCall(h, false, false);
    t.fileDate = (uint32_t(r.dx) << 16) | r.cx;
    t.bufStart = t.bufEnd = t.lastReadPos = 0;
    t.eofSeen = false;
    t.fileOpen = true;
}

// Copies length bytes from filePos and returns true when they reach the end of the file, with
// length cut to the file's own bytes. A request must not be larger than kDiskBufferSize. A failed
// read also returns true, with length 0 and the error reported.
bool ReadForSend(ProtocolHandle h, uint8_t* buffer, uint16_t& length) {
    TransferRecord& t = **h;
    PortStatus = 0;
    // A jump forward past the buffer, or a step back before the last read, sets the end to
    // filePos. Nothing counts as buffered then, and the data is read afresh.
    if (t.filePos > t.bufEnd) t.bufEnd = t.filePos;
    if (t.filePos < t.lastReadPos) t.bufEnd = t.filePos;
    if (t.filePos + length > t.bufEnd) {
        // What the buffer holds at filePos and may keep: file bytes only, never the pad
        // behind an end of file it has already seen (a request past that end would
        // otherwise send pad bytes as the file's).
        uint32_t valid_end = t.bufEnd;
        if (t.eofSeen && t.eofPos < valid_end) valid_end = t.eofPos;
        uint32_t keep = valid_end > t.filePos ? valid_end - t.filePos : 0;
        // The unread tail moves to the front and the file is read on behind it. With a buffer of
        // 8192 bytes from 0, a request for 2048 at 7168 keeps 1024 bytes and continues the file at
        // 8192.
        if (keep) std::memmove(t.diskBuffer, t.diskBuffer + (t.filePos - t.bufStart), keep);
        uint32_t pos = 0;
        uint16_t got = 0;
        uint16_t err = SeekTo(t.file, t.filePos + keep, 0, pos);
        if (!err)
            err = ReadInto(t.file, t.diskBuffer + keep, uint16_t(kDiskBufferSize - keep), got);
        if (err) {
            PortReportError(t.port, err);
            length = 0;
            return true;
        }
        t.bufStart = t.filePos;
        // The end is that of a full buffer even when the file gave less, as the padding fills the
        // rest and a block of full length can be copied out.
        t.bufEnd = t.filePos + kDiskBufferSize;
        if (keep + got < kDiskBufferSize) {
            std::memset(t.diskBuffer + keep + got, kPadByte, kDiskBufferSize - keep - got);
            // The end of the file is known from a short read. A file that ends exactly with the
            // buffer is found out on the next call, which reads nothing and returns true with
            // length 0.
            t.eofPos = t.bufStart + keep + got;
            t.eofSeen = true;
        } else {
            t.eofSeen = false;
        }
    }
    std::memcpy(buffer, t.diskBuffer + (t.filePos - t.bufStart), length);
    t.lastReadPos = t.filePos;
    if (t.eofSeen && t.filePos + length >= t.eofPos) {
        // With the end at 2500, a request for 1024 at 2048 reports 452 bytes; the rest of the
        // caller's buffer holds padding.
        length = uint16_t(t.eofPos > t.filePos ? t.eofPos - t.filePos : 0);
        return true;
    }
    return false;
}

void CloseSent(ProtocolHandle h) {
    TransferRecord& t = **h;
    if (!t.fileOpen) return;
    CloseHandle(t.file);
    t.fileOpen = false;
}

uint32_t FileCrc32(ProtocolHandle h, std::string_view name, uint32_t limit) {
    TransferRecord& t = **h;
    PortStatus = 0;
    name = name.substr(0, 79);
    // A limit of 0 means the whole file.
    if (limit == 0) limit = 0x7FFFFFFF;
    // A buffer of its own leaves diskBuffer alone, so a send in progress keeps the data it has
    // read ahead.
    uint8_t* buffer = nullptr;
    if (!TryGetMem(buffer, kDiskBufferSize)) {
        PortReportError(t.port, port_status::kReported + port_status::kNoMemory);
        return 0;
    }
    uint8_t saved = 0;
    uint16_t handle = 0;
    if (uint16_t err = OpenForReading(name, saved, handle)) {
        FreeMemNil(buffer, kDiskBufferSize);
        PortReportError(t.port, uint16_t(port_status::kReported + err));
        return 0;
    }
    uint32_t crc = 0xFFFFFFFF;
    uint32_t counted = 0;
    for (;;) {
        uint16_t got = 0;
        if (ReadInto(handle, buffer, kDiskBufferSize, got) || got == 0) break;
        uint32_t use = got;
        // The last piece is cut so that exactly limit bytes are counted, even when more were read.
        if (counted + use > limit) use = limit - counted;
        counted += use;
        for (uint32_t i = 0; i < use; ++i) crc = Crc32Update(buffer[i], crc);
        if (counted >= limit) break;
    }
    CloseHandle(handle);
    FreeMemNil(buffer, kDiskBufferSize);
    // The running value is returned without the final inversion, so a caller who needs the usual
    // CRC-32 has to complement it.
    return crc;
}

namespace {

// The time zone as the environment's TZ gives it, the form DOS C runtimes read:
// "std offset [dst [offset] [,start[/time],end[/time]]]", an offset being hours[:minutes
// [:seconds]] west of UTC ("CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT", "<+0530>-5:30").
struct ZoneChange {
    char kind = 'M';  // 'J': day 1..365 without 29 February; 'D': day 0..365; 'M': m.w.d
    int32_t day = 0, month = 0, week = 0;
    int32_t at = 2 * 3600;  // the local time of the change, seconds (may pass midnight)
};

struct LocalZone {
    int32_t standard_west = 0, daylight_west = 0;
    bool daylight = false;
    ZoneChange start, end;
};

class ZoneReader {
  public:
    explicit ZoneReader(std::string_view s) : s_(s) {}

    bool Read(LocalZone& z) {
        if (!Name() || !Offset(z.standard_west)) return false;
        if (i_ == s_.size()) return true;
        if (!Name()) return false;
        z.daylight = true;
        z.daylight_west = z.standard_west - 3600;
        if (i_ < s_.size() && s_[i_] != ',' && !Offset(z.daylight_west)) return false;
        if (i_ == s_.size()) {  // no changes named: the runtimes' default
            z.start = {'M', 0, 3, 2, 2 * 3600};
            z.end = {'M', 0, 11, 1, 2 * 3600};
            return true;
        }
        return Take(',') && Change(z.start) && Take(',') && Change(z.end) && i_ == s_.size();
    }

  private:
    bool Take(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool Name() {
        if (Take('<')) {
            size_t close = s_.find('>', i_);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
            return true;
        }
        size_t from = i_;
        while (i_ < s_.size() && ((s_[i_] | 0x20) >= 'a' && (s_[i_] | 0x20) <= 'z')) ++i_;
        return i_ - from >= 3;
    }
    bool Number(int32_t& n, int32_t most) {
        size_t from = i_;
        n = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - from < 3)
            n = n * 10 + (s_[i_++] - '0');
        return i_ > from && n <= most;
    }
    // [+-]hh[:mm[:ss]] in seconds; hours up to 24 for an offset, 167 for a change's time.
    bool Offset(int32_t& secs, int32_t most_hours = 24) {
        int32_t sign = 1;
        if (Take('-'))
            sign = -1;
        else
            Take('+');
        int32_t h = 0, m = 0, sec = 0;
        if (!Number(h, most_hours)) return false;
        if (Take(':') && (!Number(m, 59) || (Take(':') && !Number(sec, 59)))) return false;
        secs = sign * ((h * 60 + m) * 60 + sec);
        return true;
    }
    bool Change(ZoneChange& c) {
        if (Take('M')) {
            c.kind = 'M';
            if (!Number(c.month, 12) || c.month < 1 || !Take('.') || !Number(c.week, 5) ||
                c.week < 1 || !Take('.') || !Number(c.day, 6))
                return false;
        } else if (Take('J')) {
            c.kind = 'J';
            if (!Number(c.day, 365) || c.day < 1) return false;
        } else {
            c.kind = 'D';
            if (!Number(c.day, 365)) return false;
        }
        return !Take('/') || Offset(c.at, 167);
    }

    std::string_view s_;
    size_t i_ = 0;
};

// The day a change falls on in a year.
int32_t ChangeDay(const ZoneChange& c, uint16_t year) {
    int32_t first = int32_t(DateToJulian(1, 1, year));
    if (c.kind == 'J') return first + c.day - 1 + (IsLeapYear(year) && c.day >= 60 ? 1 : 0);
    if (c.kind == 'D') return first + c.day;
    // Day d (0 = Sunday) of week w of the month, week 5 being the last.
    int32_t month = int32_t(DateToJulian(1, uint16_t(c.month), year));
    int32_t weekday = ((month - UnixEpochDay) % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    int32_t day = month + (c.day - weekday + 7) % 7 + (c.week - 1) * 7;
    while (day - month >= DaysInMonth(uint16_t(c.month), year)) day -= 7;
    return day;
}

// Seconds by which local time at this local day and second is ahead of UTC.
int32_t ZoneOffsetEast(JulianDate day, int32_t secs, uint16_t year) {
    PStr tz = EnvGet("TZ");
    LocalZone z;
    if (tz.empty() || !ZoneReader(std::string_view(tz)).Read(z)) return TimeZoneHours * 3600;
    if (!z.daylight) return -z.standard_west;
    // Local times as seconds from the epoch's day: the start of daylight time in standard
    // time, its end in daylight time, both as the local clocks show them.
    auto local = [](int32_t d, int32_t s) { return int64_t(d - UnixEpochDay) * 86400 + s; };
    int64_t now = local(int32_t(day), secs);
    int64_t start = local(ChangeDay(z.start, year), z.start.at);
    int64_t end = local(ChangeDay(z.end, year), z.end.at);
    bool daylight = start < end ? now >= start && now < end : !(now >= end && now < start);
    return -(daylight ? z.daylight_west : z.standard_west);
}

}  // namespace

uint32_t DosTimeToUnix(uint32_t dos_date_time) {
    uint16_t time = uint16_t(dos_date_time);
    uint16_t date = uint16_t(dos_date_time >> 16);
    uint16_t year = uint16_t((date >> 9) + 1980);
    JulianDate day = DateToJulian(date & 31, (date >> 5) & 15, year);
    if (day == BadDate) return 0;
    int32_t secs = int32_t((time >> 11) % 24) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    secs -= ZoneOffsetEast(day, secs, year);
    int32_t days = int32_t(day) - UnixEpochDay;
    while (secs < 0) {
        secs += 86400;
        --days;
    }
    while (secs >= 86400) {
        secs -= 86400;
        ++days;
    }
    return uint32_t(days) * 86400u + uint32_t(secs);
}

pc::PString<12> OctalString(uint32_t value) {
    char digits[12];
    // Digits are filled in from the right with leading zeros kept: 8 becomes 000000000010. Eleven
    // digits hold any 32-bit value, so the first is 0.
    for (int i = 11; i >= 0; --i) {
        digits[i] = "01234567"[value & 7];
        value >>= 3;
    }
    return std::string_view(digits, 12);
}

void TransferInit() {
    TimeZoneHours = 0;
    UnixEpochDay = DateToJulian(1, 1, 1970);
    // Areas from an earlier machine would point into memory that the new one has not set aside;
    // nil makes the next transfer allocate them again.
    NameArea = FindArea = ReadArea = {};
}
