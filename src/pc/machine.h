// The PC that the door runs on: memory, processor, clock, BIOS, DOS and the runtime, wired to
// the host. One machine is current at a time; the door's code reaches it through the free
// functions of the pieces (pc::Intr, pc::crt, pc::rt, ...), as a DOS program reaches its
// platform through interrupts and fixed addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/bios_interrupts.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/host/console.h"
#include "pc/host/event_loop.h"
#include "pc/host/files.h"
#include "pc/host/line.h"
#include "pc/host/line_frontend.h"
#include "pc/host/processes.h"
#include "pc/host/terminal_profile.h"
#include "pc/io_bus.h"
#include "pc/memory.h"
#include "pc/pic8259.h"
#include "pc/speaker.h"
#include "pc/uart.h"

namespace pc {

class Video;
class Crt;
class Keyboard;
class Dos;
class Runtime;
class Ems;
class Xms;
class Fossil;

enum class VideoAdapter { kVga, kEga, kCga, kMono };

// What the PC is wired to. From the environment for the program (PC_* variables), set
// directly by tests.
struct MachineConfig {
    VideoAdapter adapter = VideoAdapter::kVga;
    // "tty", "none", or empty for the default choice.
    std::string console;
    std::string screen_dump;               // PC_SCREEN_DUMP
    std::string screen_cells;              // PC_SCREEN_CELLS
    bool console_utf8 = true;              // the locale's charset: UTF-8, or ASCII when false
    std::map<char, std::string> drives;    // 'C' -> host directory
    std::vector<std::string> environment;  // NAME=value, host form
    // The host's time zone where the environment names none (a zone file), and where zone
    // names lead (TZDIR): what the DOS environment's TZ is made from.
    std::string local_zone;
    std::string zone_dir = "/usr/share/zoneinfo";
    std::string program_path;       // the program's own host path
    std::vector<std::string> args;  // the parameters, joined into the command tail
    // PC_COM1..8 by number: an endpoint, optionally followed by where the PC wires the port's
    // UART when a board has it elsewhere: ",irq=N" (2..15) and ",base=0xNNN", and by the
    // caller's terminal profile: ",profile=ansi-bbs" (the default), "vt-utf8" or "auto".
    std::map<int, std::string> com;
    // PC_EMS and PC_XMS: the managers' sizes in kilobytes, 0 for none.
    uint32_t ems_kb = 4096;
    uint32_t xms_kb = 4096;
    // PC_UART
    UartType uart_type = UartType::k16550A;
    // PC_SPEAKER: "bell" rings the sysop's terminal once as a tone starts, "none" keeps it
    // quiet. The caller's line never hears the speaker.
    bool speaker_bell = true;
    // PC_FOSSIL=1: a FOSSIL is resident on INT 14h and serves the COM ports that have lines.
    bool fossil = false;
    // Tests: the line behind a COM port, taken instead of opening the endpoint in com, and
    // where its UART is wired when not at the port's usual address and IRQ.
    std::map<int, std::unique_ptr<host::Line>> com_lines;
    struct ComWiring {
        uint16_t base = 0;  // 0: the port's usual address
        int irq = -1;       // -1: the port's usual IRQ
        // ",profile=ansi-bbs|vt-utf8|auto": the caller's terminal (host/terminal_profile.h)
        host::TerminalProfile profile = host::TerminalProfile::kAnsiBbs;
    };
    std::map<int, ComWiring> com_wiring;
    bool signals = false;          // take SIGTERM, SIGHUP, SIGINT, SIGQUIT (the program only)
    std::unique_ptr<Clock> clock;  // HostClock when empty
    std::unique_ptr<host::Console> console_impl;  // tests: a console of their own
    // The host's processes and signals; tests: one that wraps the host's with faults.
    std::unique_ptr<host::Processes> processes_impl;
    std::unique_ptr<host::Files> files_impl;  // tests: a host of their own for the files

    // Options of the host's own that the program takes beside its DOS parameters, by name
    // without the dashes: "--NAME VALUE" or "--NAME=VALUE" on the host's command line. They
    // never reach the command tail; any other argument does, as it is.
    std::map<std::string, std::string> host_options;

    static MachineConfig FromHost(int argc, char** argv, char** envp,
                                  std::initializer_list<std::string_view> host_options = {});
};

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
    host::Processes& processes() { return *processes_; }
    // The host's files, as DOS and the runtime reach them.
    host::Files& files() { return *files_; }
    Keyboard& keyboard() { return *keyboard_; }
    // The memory managers, or nullptr where none is configured.
    Ems* ems() { return ems_.get(); }
    Xms* xms() { return xms_.get(); }
    IoBus& io() { return io_; }
    Pic8259Pair& pics() { return pics_; }
    // The UART of COM1..8, or nullptr where no line is configured.
    Uart* uart(int com);
    // Wires COMn, which has no line, to a descriptor the program learns of only once it runs
    // (one its board's files name), as PC_COMn=fd:N would have at the start: the UART at the
    // port's usual address and IRQ, and a child is told of the line. serial asks for a
    // terminal device with its modem lines, else a socket. False, with why, when the port is
    // wired already or the descriptor is not open or not of the kind. A resident FOSSIL does
    // not serve the port: its ports are the ones wired at the start.
    bool WireInheritedLine(int com, int fd, bool serial, std::string& error);
    // A host option's value (MachineConfig::host_options), or nothing when it was not given.
    std::optional<std::string> HostOption(std::string_view name) const;
    // The resident FOSSIL, or nullptr where none is configured.
    Fossil* fossil() { return fossil_.get(); }
    host::EventLoop& loop() { return loop_; }
    // The clock's monotonic nanoseconds, as of the machine's last look at the clock (every
    // full safe point and wait): what its devices time themselves by.
    int64_t NowNs() const { return now_ns_; }
    const MachineConfig& config() const { return config_; }

    // A software interrupt: a safe point, then the handler the vector leads to. Inline, as
    // the door's output makes one for every character it sends.
    void Intr(uint8_t n, Registers& r) {
        if (cpu_.InterruptsEnabled() && !QuickSafePoint()) return IntrAfterSafePoint(n, r);
        cpu_.CallVector(n, r);
    }
    // A far call to a driver's entry (the XMS driver's) or to code the program placed (a far
    // JMP to a handler, which is followed): a safe point, then the handler at that address.
    // An address without one returns at once, as a RETF there would.
    void CallFar(FarPtr entry, Registers& r);
    // Delivers what happened since the last safe point, without blocking. Most safe points
    // are quick: they take the interrupts that are pending and nothing else. Every 1024th, and
    // the next one after a wait, a signal or a move of a virtual clock, is full: the clock,
    // the host's sources, the devices and the screen.
    //
    // A signal that ends the program ends it at a safe point, through its exit chain; with
    // may_end false (interrupts enabled again, which a driver does in a destructor, where
    // nothing may be thrown) it waits for the next one.
    void SafePoint(bool may_end = true) {
        if (quick_points_left_ > 0 &&
            (!may_end || host::g_ending_signal == 0 || ending_held_ > 0)) {
            --quick_points_left_;
            if (pics_.Pending()) DeliverInterrupts(false);
        } else {
            FullSafePoint(false, may_end);
        }
    }
    // The quick safe point when nothing can be due (no request, no signal), counted: true.
    // Otherwise nothing is done or counted, and SafePoint does what is due.
    bool QuickSafePoint() {
        if (quick_points_left_ <= 0 || host::g_ending_signal != 0 || pics_.Requested())
            return false;
        --quick_points_left_;
        return true;
    }
    // The time-slice release. A program that has just taken input (bytes from a UART, keys)
    // is answering it and gets the processor back at once, as does one whose devices have
    // work that needs no waiting (an interrupt to take, input the UART can take now).
    // Otherwise what it sent goes to the host first, and the wait lasts until a host source
    // has something, a device's time comes or the next tick is due. A program whose output
    // waits for the host waits for it here, and the releases it is owed for input it took are
    // kept for after: it may be answering keys from its own buffer with every release spent
    // waiting to send, and once its output moves those keys are still to be answered at once.
    void ReleaseTimeSlice();
    // A full safe point now, as the end of a wait has: the host's sources are looked at
    // whatever the count of quick points says. For callers that know input has just come.
    void Look() { FullSafePoint(true); }
    // The safe point of an `in` or `out` with interrupts enabled, kept out of line so that the
    // port access itself stays a few instructions wherever a driver makes it.
    [[gnu::noinline]] void PortSafePoint() { SafePoint(); }
    // A software interrupt whose safe point has more to do than count itself.
    [[gnu::noinline]] void IntrAfterSafePoint(uint8_t n, Registers& r) {
        SafePoint();
        cpu_.CallVector(n, r);
    }

    // What the UARTs and their frontends hold goes to the lines, waiting for room up to
    // 2 s: a child is about to run, which may write to the same line, or the program ends.
    void DrainLines();
    // Waits for real time (or moves a virtual clock), delivering events meanwhile.
    void Sleep(int64_t ns);
    // The PC speaker, as the timer chip and port 0x61 drive it: its pitch now, 0 for
    // silence, and the bursts of tone (silence to tone) it has sounded, ever.
    unsigned SpeakerHz() const { return speaker_.Hz(); }
    uint64_t SpeakerBursts() const { return speaker_bursts_; }
    // A program spins on a transmitter that cannot move while the line's frontend has no
    // room: the next port access, or the next safe point, waits for the host first.
    void TransmitterStalled(host::LineFrontend& frontend) {
        stalled_line_ = &frontend;
        quick_points_left_ = 0;
    }
    bool LineStalled() const { return stalled_line_ != nullptr; }
    [[gnu::noinline]] void WaitForStalledLine();
    // A line's frontend has no room: the device holds what the program sent.
    bool OutputWaitsForHost() const;
    // Waits (a little: 10 ms at most) for the host to take some of what the line of COMn
    // gathered, when it has no room; without delivering anything, so interrupts may be off.
    void WaitForLineRoom(int com);
    // A BIOS service's wait (a FOSSIL's for a byte or for room): until done() holds, looked
    // at after every full safe point; meanwhile what was sent goes to the host and the wait
    // lasts until a host source has something or a device's time comes.
    void WaitFor(const std::function<bool()>& done);

    // A listening endpoint's caller is answered the first time the program reaches for its
    // port (a UART register, the FOSSIL's call for the port), not when the PC starts: the
    // program has looked at everything else by then, and one that ends first never takes a
    // caller. Waits for the caller; afterwards, and for any other port, does nothing.
    void AnswerLine(int com);

    // The signal that is ending the program, or 0.
    static int PendingSignal() { return host::g_ending_signal; }
    // While held, a signal that ends the program waits for the first safe point after the
    // last release: a program that has written itself out to run a child must read itself
    // back before its exit procedures can run. Holds nest.
    void HoldEnding() { ++ending_held_; }
    void ReleaseEnding() {
        if (ending_held_ > 0) --ending_held_;
    }

  private:
    struct SerialPort {
        int com;
        std::unique_ptr<host::LineFrontend> frontend;
        std::unique_ptr<Uart> uart;
        // Until the caller is answered: the wait for it, and what stands on the bus in the
        // UART's place to start that wait at the program's first access.
        host::LineAnswer answer;
        std::unique_ptr<IoDevice> answering;
    };
    // A line of the host's for the sysop (where a door waits for its caller): on the
    // terminal, and on the log unless that is the same terminal.
    void NoteForSysop(const std::string& text);

    // INT 2Fh's service of the PC's own (extension.h).
    void ExtensionService(Registers& r);
    // The BIOS tick count and midnight flag from the local time, and when the count next changes.
    void UpdateTicks();
    void InstallBiosData();
    void InstallUarts();
    // COMn's UART on the line, at the wiring's address and IRQ, and in the BIOS's table.
    // answer: the wait for a listening endpoint's caller, when the line stands for one.
    void InstallPort(int n, std::unique_ptr<host::Line> line,
                     const MachineConfig::ComWiring& wiring, host::LineAnswer answer = {});
    // Interrupts the PICs let through, each to its vector's handler, until none is left; the
    // number handled. With look the devices move first and after each handler (the
    // transmitters look, the frontends fill the room that was made); without it only the
    // transmitters move.
    int DeliverInterrupts(bool look);
    // The clock, the host's sources (when a look at them is due, or forced), the devices,
    // the keys, the interrupts and the screen; returns the interrupts handled.
    int FullSafePoint(bool force_look = false, bool may_end = true);
    // The soonest time a device, the keyboard or the next tick needs the machine again.
    int64_t NextDeadlineNs();
    // Input the program has taken, ever: bytes from the UARTs and keys.
    uint64_t InputTaken() const;
    // What the transmitters and the frontends hold goes to the host as far as it takes it.
    struct Flushed {
        bool pending = false;    // some of it is still waiting
        bool room_made = false;  // the host took what held a device back, and it moved on
    };
    Flushed FlushLines();

    MachineConfig config_;
    Memory mem_;
    Cpu cpu_;
    IoBus io_;
    Pic8259Pair pics_{io_};
    std::unique_ptr<Clock> clock_;
    host::EventLoop loop_;
    std::unique_ptr<host::Processes> processes_;
    std::unique_ptr<host::Files> files_;
    int64_t now_ns_ = 0;
    int64_t last_look_ns_ = 0;  // the last poll of the host's sources at a safe point
    std::vector<SerialPort> ports_;
    std::unique_ptr<Fossil> fossil_;
    std::unique_ptr<host::ConsoleSource> console_input_;
    std::unique_ptr<Video> video_;
    std::unique_ptr<Crt> crt_;
    std::unique_ptr<Dos> dos_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<host::Console> console_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<Xms> xms_;
    // The host's side of the speaker: each burst of tone rings the terminal's bell once, so
    // a sweep of two thousand notes is one bell.
    void SpeakerTone(unsigned hz);
    Pit8254Speaker speaker_{&now_ns_, [this](unsigned hz) { SpeakerTone(hz); }};
    unsigned speaker_hz_ = 0;
    uint64_t speaker_bursts_ = 0;
    int64_t silent_since_ns_ = -1;  // -1: silent from the start
    int last_day_ = -1;
    // When the BIOS tick count next changes, on the monotonic clock: until then a full safe
    // point leaves the count and the date as they are. kTicksDue: at the next full one.
    static constexpr int64_t kTicksDue = std::numeric_limits<int64_t>::min();
    int64_t next_tick_ns_ = kTicksDue;
    // Safe points left before the next full one: a program that sends a byte at a time has
    // its interrupts taken at once, and the clocks and the host looked at every so often.
    int quick_points_left_ = 0;
    int ending_held_ = 0;
    host::LineFrontend* stalled_line_ = nullptr;
    // Input taken as of the last release, and the releases still owed at once for it.
    uint64_t input_taken_ = 0;
    uint64_t busy_releases_ = 0;
    uint64_t keys_arrived_ = 0;  // as of the last release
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
    if (m.cpu().InterruptsEnabled())
        m.PortSafePoint();
    else if (m.LineStalled())
        m.WaitForStalledLine();
    return m.io().In(port);
}
inline void OutByte(uint16_t port, uint8_t value) {
    Machine& m = M();
    m.io().Out(port, value);
    if (m.cpu().InterruptsEnabled()) m.PortSafePoint();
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
    if (!was) m.SafePoint(false);
}
inline void RestoreInterrupts(bool enabled) {
    if (enabled) EnableInterrupts();
}

}  // namespace pc
