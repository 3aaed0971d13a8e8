// DOS (INT 21h) over the host: file handles with access and sharing modes (enforced between
// processes with host locks), file search, the path mapping, date and time, the PSP with its
// command tail and handle table, the environment block and the memory arena.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

namespace doserr {
inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kInvalidFunction = 1;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;
inline constexpr uint16_t kArenaTrashed = 7;
inline constexpr uint16_t kNotEnoughMemory = 8;
inline constexpr uint16_t kInvalidBlock = 9;
inline constexpr uint16_t kInvalidAccess = 12;
inline constexpr uint16_t kInvalidDrive = 15;
inline constexpr uint16_t kNoMoreFiles = 18;
inline constexpr uint16_t kWriteFault = 29;
inline constexpr uint16_t kReadFault = 30;
inline constexpr uint16_t kSharingViolation = 32;
inline constexpr uint16_t kFileExists = 80;
inline constexpr uint16_t kDuplicateRedirection = 85;
}  // namespace doserr

// How a child program ended, as 4Dh reports it in AH. A host child killed by a signal has
// no DOS counterpart: it is reported with AH 8 and the signal's number in AL, a value no
// DOS program's end and no launcher failure (01xxh..07xxh) takes.
namespace childend {
inline constexpr uint8_t kNormal = 0;
inline constexpr uint8_t kCtrlC = 1;
inline constexpr uint8_t kSignal = 8;
}  // namespace childend

namespace attr {
inline constexpr uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kVolume = 0x08,
                         kDirectory = 0x10, kArchive = 0x20;
}

// The layout of low memory that DOS programs walk: the list of lists (its word at offset -2
// names the first memory control block) and the arena of memory control blocks.
namespace arena {
inline constexpr FarPtr kListOfLists{0x0070, 0x0026};
inline constexpr uint16_t kFirstMcb = 0x0100;
inline constexpr uint16_t kEnd = 0xA000;  // 640 KB
// The door's block: the part that stays resident while a child runs (PSP included), then
// the program-data area that AllocateProgramData hands out.
inline constexpr uint16_t kKernelParagraphs = 0x58;
inline constexpr uint16_t kProgramDataParagraphs = 0x1000;
inline constexpr uint16_t kProgramBlockParagraphs = kKernelParagraphs + kProgramDataParagraphs;
}  // namespace arena

class Dos {
  public:
    Dos(Machine& m, const MachineConfig& config);
    ~Dos();

    void Int21(Registers& r);

    // The services in host form, shared by INT 21h and the runtime. Each returns a DOS
    // error code, 0 on success.
    uint16_t Open(std::string_view path, uint8_t mode, uint16_t& handle);
    uint16_t Create(std::string_view path, uint8_t attributes, uint16_t& handle);
    uint16_t Close(uint16_t handle);
    uint16_t Read(uint16_t handle, void* dst, uint16_t n, uint16_t& done);
    uint16_t Write(uint16_t handle, const void* src, uint16_t n, uint16_t& done);
    // whence 0 start, 1 current, 2 end.
    uint16_t Seek(uint16_t handle, int32_t offset, uint8_t whence, uint32_t& position);
    uint16_t Delete(std::string_view path);
    uint16_t GetAttributes(std::string_view path, uint8_t& attributes);
    uint16_t GetFileTime(uint16_t handle, uint16_t& time, uint16_t& date);
    // Search on the current DTA (43 bytes; the name at offset 1Eh, cut to 12 characters).
    uint16_t FindFirst(std::string_view pattern, uint8_t attributes);
    uint16_t FindNext();
    // The long-name search (714Eh, 714Fh, 71A1h): each found entry goes to a find-data
    // record of 318 bytes (attributes at 0, the modification time at 14h as a DOS time and
    // date, the size at 1Ch high and 20h low, the whole name at 2Ch), and the search is
    // named by a handle until it is closed.
    uint16_t FindFirstLong(std::string_view pattern, uint8_t attributes, FarPtr record,
                           uint16_t& handle);
    uint16_t FindNextLong(uint16_t handle, FarPtr record);
    uint16_t FindCloseLong(uint16_t handle);
    FarPtr Dta() const { return dta_; }
    void SetDta(FarPtr dta) { dta_ = dta; }

    // A DOS path to the host path it names: "\" and "/" separate, the drive letter picks a
    // host directory, names match without regard to case (an exact match first).
    std::string HostPath(std::string_view dos_path) const;
    // "C:\" and the rest, as the door sees its current directory.
    std::string CurrentDirectory() const;
    // A current directory too deep for DOS's 63 characters, or one whose name a DOS command
    // line would cut, gets a drive of its own, so that DOS programs see a short name there.
    // Done for the directory the program starts in; a program's own changes of directory
    // stay within what DOS allows.
    void KeepCurrentDirectoryShort();

    uint16_t PspSegment() const { return psp_; }
    uint16_t EnvironmentSegment() const;
    // A region of the program's own memory block for buffers that DOS calls read or write
    // (the runtime's transfer buffer, text-file records): size bytes, paragraph aligned.
    // The area is fixed (arena::kProgramDataParagraphs); running out of it is a fault of the
    // program's design, not of the moment, so it throws std::bad_alloc.
    FarPtr AllocateProgramData(uint16_t size);

    // EXEC (4B00h): runs the host program that a DOS path names, as a host process, with a
    // command tail (at most 126 characters, without the CR) and an environment block (0: the
    // program's own). Its standard input, output and error are the host files behind handles
    // 0 to 2, and the console gives it the terminal until it ends. Returns a DOS error, 0
    // when the child ran.
    uint16_t Exec(std::string_view path, uint16_t environment, std::string_view tail);
    // 4Dh: the last child's exit code in the low byte and how it ended in the high byte
    // (childend); read once, as DOS gives it.
    uint16_t TakeChildResult();

    // The host descriptor behind a handle (a child program's standard handles are these), or
    // -1 for a handle that is not open or a device with no host file behind it.
    int HostFd(uint16_t handle) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Machine& m_;
    FarPtr dta_{};
    uint16_t psp_ = 0;
};

}  // namespace pc
