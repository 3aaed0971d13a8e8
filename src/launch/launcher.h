// Running other programs with the door swapped out: the program search along the PATH, the
// command interpreter named by COMSPEC, "<", ">", ">>" and ">&" redirection done by the door
// itself, and SwapExec, which writes the door's memory to EMS, XMS or a swap file, leaves a
// resident kernel of 0x58 paragraphs while the child runs and brings the door back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/pstring.h"

// SwapFlags.
namespace swapflag {
inline constexpr uint16_t kEms = 0x0001;
inline constexpr uint16_t kXms = 0x0002;
inline constexpr uint16_t kFile = 0x0004;
inline constexpr uint16_t kXmsFirst = 0x0010;
inline constexpr uint16_t kHidden = 0x0040;
inline constexpr uint16_t kUniqueName = 0x0080;
inline constexpr uint16_t kNeverPreallocate = 0x0100;
inline constexpr uint16_t kNoPreallocateRemote = 0x0200;
inline constexpr uint16_t kKeepEnvironment = 0x4000;
}  // namespace swapflag

// SwapExec's results besides the child's own (0x00nn..0x03nn: how it ended in the high byte,
// its exit code in the low byte, as DOS function 4Dh reports them; 0x08nn: the child was
// killed by host signal nn, which is none of the failures below).
namespace swapresult {
inline constexpr int16_t kNoSwapMethod = 0x0101;
inline constexpr int16_t kKernelInResidentArea = 0x0102;
inline constexpr int16_t kNotFound = 0x0200;  // 0x0201..0x0206: bad name, see ResolvePath
inline constexpr int16_t kNoInterpreter = 0x0207;
inline constexpr int16_t kExecFailed = 0x0300;  // | DOS error
inline constexpr int16_t kNoEnvironmentMemory = 0x0400;
inline constexpr int16_t kNoMethodRecorded = 0x0500;
inline constexpr int16_t kChainBroken = 0x0501;
inline constexpr int16_t kWriteFailed = 0x0502;
inline constexpr int16_t kRedirection = 0x0600;  // | DOS error when a file failed to open
// DOS passes at most 126 characters to a child (a length byte, the text and a CR in 128
// bytes); a longer command line, counted after the interpreter's part has been put in front
// and the redirections taken out, is refused before anything has changed.
inline constexpr int16_t kTailTooLong = 0x0700;
inline constexpr int16_t kKilledBySignal = 0x0800;  // | the signal's number
}  // namespace swapresult

// The result codes of ResolvePath and FindProgram below zero.
namespace pathresult {
inline constexpr int16_t kUnreadableDrive = -1;
inline constexpr int16_t kPathNotFound = -2;
inline constexpr int16_t kBadName = -3;
inline constexpr int16_t kBadDrive = -4;
inline constexpr int16_t kTooLong = -5;
inline constexpr int16_t kCriticalError = -6;
inline constexpr int16_t kNoInterpreter = -7;
}  // namespace pathresult

// ResolvePath's flag bits; the file's attribute byte is in bits 8-14.
namespace pathflag {
inline constexpr int16_t kWildcards = 0x01;
inline constexpr int16_t kExtension = 0x02;
inline constexpr int16_t kName = 0x04;
inline constexpr int16_t kDirectory = 0x08;
inline constexpr int16_t kDrive = 0x10;
inline constexpr int16_t kFileExists = 0x20;
inline constexpr int16_t kIsDirectory = 0x1000;  // attribute 10h in bits 8-14
inline constexpr int16_t kReadOnly = 0x0100;
}  // namespace pathflag

// While one lives, a signal that ends the program waits: the door that has written itself
// out must be read back, and its swap store given back, before the exit procedures run.
class EndingHold {
  public:
    EndingHold();
    ~EndingHold();
    EndingHold(const EndingHold&) = delete;
    EndingHold& operator=(const EndingHold&) = delete;
};

// Runs a program. The name may be empty (the command interpreter), a bare name, a name with
// extension or a path; the tail is its command line.
int16_t SwapExec(std::string_view program, std::string_view tail, uint16_t flags,
                 uint16_t threshold, bool pass_environment);

// A DOS path made fully qualified (a directory ends with a backslash). With
// directory_as_file a directory counts as a file that is not there.
int16_t ResolvePath(std::string_view text, bool directory_as_file, PStr& path);
// 1 a program, 2 a batch file, 3 the command interpreter, 0 not found, below 0 a bad name;
// the name becomes the full path found.
int16_t FindProgram(PStr& name);
// Looks up the interpreter unless it is known already; false while none is found.
bool FindComspec();
const PStr& InterpreterPath();
const pc::PString<128>& InterpreterArgs();

// The redirections of a command tail, taken out of it.
struct Redirections {
    PStr name[3];  // standard input, output and error; empty = not redirected
    bool append[3] = {};
};
// 0, or 0x0600 for an operator without a file name or a handle redirected twice.
int16_t TakeRedirections(std::string& tail, Redirections& r);

// The swap file's name before DOS 3, which cannot make unique names: the next candidate.
void NextSwapName(std::string& name, size_t& position);

// What went wrong, for the board's log: empty for a child that ran and ended by itself
// (0x00nn..0x03nn are how it ended; on this PC a child never stays resident, so 0x03nn is an
// EXEC that failed, and is said).
std::string SwapResultText(int16_t result);

// The unit's start: clears the interpreter cache and the swap state.
void LauncherInit();
