// The runtime of the door's language: the exit-procedure chain, halting with an error level,
// runtime errors with their address, the program's parameters, the global file-open mode,
// I/O checking with the I/O result, typed files of fixed-size records, and the standard
// output that the screen unit has taken over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

// Thrown by Halt and RunError; caught where the program ends, which then runs the exit chain.
struct ProgramEnd {
    uint16_t code;
};

using ExitProcedure = void (*)();

class Runtime {
  public:
    ExitProcedure exit_proc = nullptr;
    uint16_t exit_code = 0;
    // Set by a runtime error, nil after a plain halt. The segment is the 64 KB block of the
    // program image and the offset the place within it, so the address names the code.
    FarPtr error_addr{};
    bool error_addr_set = false;
    uint8_t file_mode = 2;
    bool io_checking = true;
    uint16_t io_result = 0;
    bool running_exit_chain = false;
    uint32_t rand_seed = 0;
};

namespace rt {

ExitProcedure& ExitProc();
[[noreturn]] void Halt(uint16_t code);
// A runtime error raised at the caller's address.
[[noreturn]] void RunError(uint16_t code);
[[noreturn]] void RunErrorAt(uint16_t code, FarPtr addr);
uint16_t& ExitCode();
FarPtr& ErrorAddr();
bool& ErrorAddrSet();

// Parameters as the runtime takes them from the PSP's command tail: separated by blanks and
// tabs, at most 126 characters in all. ParamStr(0) is the program's path.
int ParamCount();
std::string ParamStr(int i);

// The random generator: a linear congruence on a 32-bit seed, which starts at 0 so that a
// program that never seeds it gets the same numbers on every run. Random(range) is below
// range (0 for a range of 0); Randomize seeds from the time of day.
uint32_t& RandSeed();
uint16_t Random(uint16_t range);
void Randomize();

uint8_t& FileMode();
// The I/O result of the last failed operation, cleared by reading it. While it is not 0
// every further file operation does nothing, as the runtime does with I/O checking off.
uint16_t IOResult();
void SetIoChecking(bool on);
bool IoChecking();
// Raises the I/O error code (runtime error) with checking on, or records it.
void IoError(uint16_t code);

// Standard output: the local screen through the screen unit; headless, a copy goes to the
// host's standard error, so a board's log keeps it.
void WriteOut(std::string_view s);
void WriteLnOut(std::string_view s = {});
// A line for the board's log: the host's standard error. While the console draws on the
// terminal that standard error leads to, the lines wait for the end of the program, below
// its last screen; otherwise (headless, or a log file) they go at once.
void WriteLog(std::string_view line);
void FlushOut();

// A typed file: records of a fixed size, opened through DOS handles with the file mode.
struct TypedFile {
    std::string name;
    uint16_t handle = 0xFFFF;
    uint16_t rec_size = 128;
    bool open = false;
};
void Assign(TypedFile& f, std::string_view name);
void Reset(TypedFile& f, uint16_t rec_size);    // opens an existing file with FileMode
void Rewrite(TypedFile& f, uint16_t rec_size);  // creates or truncates, then opens
void Seek(TypedFile& f, uint32_t rec);
uint32_t FileSize(TypedFile& f);  // in records
// One record; a short read is I/O error 100.
void Read(TypedFile& f, void* rec);
void Write(TypedFile& f, const void* rec);
void Close(TypedFile& f);

// Runs the program's main routine on the current machine: a halt or a runtime error ends it
// through the exit chain. Returns the error level.
int RunProgram(void (*main_routine)());
// The program as the host starts it: a PC wired as the host's environment says (PC_*), the
// host's command line as the program's parameters less the host options named (taken as
// "--NAME VALUE" or "--NAME=VALUE", answered by the PC's extension service), and the main
// routine run on it. Returns the error level, the host process's exit code.
int RunOnHost(int argc, char** argv, char** envp,
              std::initializer_list<std::string_view> host_options, void (*main_routine)());

// A buffer of size bytes in the program's data segment, paragraph aligned, for what DOS calls
// read or write: where a DOS program's linker puts its static buffers, laid out by the
// runtime as each unit starts. The segment is fixed; a program whose units ask for more than
// it holds is built wrong, and gets std::bad_alloc.
FarPtr ProgramData(uint16_t size);
// Runs the exit chain as the end of the program does (tests that end a program by hand).
void RunExitChain();

}  // namespace rt
}  // namespace pc
