// The PC that the door runs on: memory, processor, clock, BIOS, DOS and the runtime, wired to
// the host. One machine is current at a time; the door's code reaches it through the free
// functions of the pieces (pc::Intr, pc::crt, pc::rt, ...), as a DOS program reaches its
// platform through interrupts and fixed addresses.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/bios_interrupts.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host/console.h"
#include "pc/host/line.h"
#include "pc/io_bus.h"
#include "pc/memory.h"
#include "pc/pic8259.h"
#include "pc/uart.h"

namespace pc {

class Video;
class Crt;
class Keyboard;
class Dos;
class Runtime;
class Ems;
class Xms;

enum class VideoAdapter { kVga, kEga, kCga, kMono };

// What the PC is wired to. From the environment for the program (PC_* variables), set
// directly by tests.
struct MachineConfig {
    VideoAdapter adapter = VideoAdapter::kVga;
    // "tty", "none", or empty for the default choice.
    std::string console;
    std::string screen_dump;               // PC_SCREEN_DUMP
    std::map<char, std::string> drives;    // 'C' -> host directory
    std::vector<std::string> environment;  // NAME=value, host form
    std::string program_path;              // the program's own host path
    std::vector<std::string> args;         // the parameters, joined into the command tail
    std::map<int, std::string> com;        // PC_COM1..8 by number
    // PC_EMS and PC_XMS: the managers' sizes in kilobytes, 0 for none.
    uint32_t ems_kb = 4096;
    uint32_t xms_kb = 4096;
    // PC_UART
    UartType uart_type = UartType::k16550A;
    // Tests: the line behind a COM port, taken instead of opening the endpoint in com.
    std::map<int, std::unique_ptr<host::Line>> com_lines;
    bool signals = false;                  // take SIGTERM, SIGHUP and SIGINT (the program only)
    std::unique_ptr<Clock> clock;          // HostClock when empty
    std::unique_ptr<host::Console> console_impl;  // tests: a console of their own

    static MachineConfig FromHost(int argc, char** argv, char** envp);
};

// The host signal that is ending the program, or 0 (set by the signal handler).
extern volatile sig_atomic_t g_signal;

class Machine {
  public:
    explicit Machine(MachineConfig config);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Memory& mem() { return mem_; }
    Cpu& cpu() { return cpu_; }
    Clock& clock() { return *clock_; }
    Video& video() { return *video_; }
    Crt& crt() { return *crt_; }
    Dos& dos() { return *dos_; }
    Runtime& runtime() { return *runtime_; }
    host::Console& console() { return *console_; }
    Keyboard& keyboard() { return *keyboard_; }
    // The memory managers, or nullptr where none is configured.
    Ems* ems() { return ems_.get(); }
    Xms* xms() { return xms_.get(); }
    IoBus& io() { return io_; }
    Pic8259Pair& pics() { return pics_; }
    // The UART of COM1..8, or nullptr where no line is configured.
    Uart* uart(int com);
    // The machine's clock in nanoseconds, steady across midnight: for device timing.
    int64_t NowNs();
    const MachineConfig& config() const { return config_; }

    // A software interrupt: a safe point, then the handler the vector leads to.
    void Intr(uint8_t n, Registers& r);
    // A far call to a driver's entry (the XMS driver's): a safe point, then the handler at
    // that address. An address without one returns at once, as a RETF there would.
    void CallFar(FarPtr entry, Registers& r);
    // Delivers what happened on the host since the last safe point, without blocking.
    void SafePoint() {
        if (quick_points_left_ > 0 && g_signal == 0) {
            --quick_points_left_;
            QuickSafePoint();
        } else {
            FullSafePoint();
        }
    }
    // Blocks until a host source has something or the next tick is due.
    void ReleaseTimeSlice();

    // What the UARTs hold goes to their lines, waiting for room a little: a child is about
    // to run, which may write to the same line.
    void DrainLines();
    // Waits for real time (or moves a manual clock), delivering events meanwhile.
    void Sleep(int64_t ns);
    // The PC speaker: a frequency, or 0 for silence.
    void Speaker(unsigned hz);
    unsigned SpeakerHz() const { return speaker_hz_; }

    // Host signals that end the program arrive here (from the signal handler).
    static void NoteSignal(int signo);
    // The signal that is ending the program, or 0.
    static int PendingSignal();

  private:
    void UpdateTicks();
    void InstallBiosData();
    void InstallUarts();
    // Interrupts the PICs let through, each to its vector's handler, until none is left.
    // With look_at_host the UARTs also take what their host lines hold; without it only
    // their transmitters move, which costs no system call.
    void DeliverInterrupts(bool look_at_host);
    // What a safe point does that reads the clocks and the host: the ticks, the keys, the
    // lines, the screen.
    void FullSafePoint();
    // The interrupts that are pending, and nothing else.
    void QuickSafePoint();

    MachineConfig config_;
    Memory mem_;
    Cpu cpu_;
    IoBus io_;
    Pic8259Pair pics_{io_};
    std::map<int, std::unique_ptr<Uart>> uarts_;
    std::vector<Uart*> uart_list_;  // the same, for the loops of every interrupt
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Video> video_;
    std::unique_ptr<Crt> crt_;
    std::unique_ptr<Dos> dos_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<host::Console> console_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<Xms> xms_;
    unsigned speaker_hz_ = 0;
    uint32_t last_tick_ = 0;
    uint16_t last_key_head_ = bda::kKeyBuffer;  // the keyboard ring's head at the last release
    int last_day_ = -1;
    // Safe points left before the next full one: a program that sends a byte at a time has
    // its interrupts taken at once, and the clocks and the host looked at every so often.
    int quick_points_left_ = 0;
    bool manual_clock_ = false;
    Machine* previous_ = nullptr;
};

// The current machine.
extern Machine* g_current_machine;
inline Machine& M() {
    return *g_current_machine;
}
inline bool HaveMachine() {
    return g_current_machine != nullptr;
}

inline void Intr(uint8_t n, Registers& r) {
    M().Intr(n, r);
}
inline void CallFar(FarPtr entry, Registers& r) {
    M().CallFar(entry, r);
}

// `in al, dx` and `out dx, al` on the current machine. With interrupts enabled each is a safe
// point: a read sees what arrived before it, and a write that unmasks or enables an interrupt
// has it taken before the next instruction, as on the processor.
inline uint8_t InByte(uint16_t port) {
    Machine& m = M();
    if (m.cpu().InterruptsEnabled()) m.SafePoint();
    return m.io().In(port);
}
inline void OutByte(uint16_t port, uint8_t value) {
    Machine& m = M();
    m.io().Out(port, value);
    if (m.cpu().InterruptsEnabled()) m.SafePoint();
}

// CLI / STI as the door's code uses them: disable returns the former state for restore.
inline bool DisableInterrupts() {
    Cpu& cpu = M().cpu();
    bool was = cpu.InterruptsEnabled();
    cpu.SetInterruptFlag(false);
    return was;
}
inline void EnableInterrupts() {
    Machine& m = M();
    bool was = m.cpu().InterruptsEnabled();
    m.cpu().SetInterruptFlag(true);
    if (!was) m.SafePoint();
}
inline void RestoreInterrupts(bool enabled) {
    if (enabled) EnableInterrupts();
}

}  // namespace pc
