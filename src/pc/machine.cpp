#include "pc/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/crt.h"
#include "pc/dos.h"
#include "pc/ems.h"
#include "pc/extension.h"
#include "pc/fossil.h"
#include "pc/host/console.h"
#include "pc/host/line_frontend.h"
#include "pc/keyboard.h"
#include "pc/runtime.h"
#include "pc/uart.h"
#include "pc/video.h"
#include "pc/xms.h"

namespace pc {

Machine* g_current_machine = nullptr;

namespace {

std::string EnvOr(char** envp, const char* name) {
    size_t n = std::strlen(name);
    for (char** e = envp; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return {};
}

// Stands on the bus in a UART's place until its line's caller is answered: the program's
// first access waits for the caller, then goes to the UART, which has the bus from then on.
class AnsweringPort final : public IoDevice {
  public:
    AnsweringPort(Machine& machine, int com, Uart& uart)
        : machine_(machine), com_(com), uart_(uart) {}
    uint8_t Read(uint16_t offset) override {
        machine_.AnswerLine(com_);
        return uart_.Read(offset);
    }
    void Write(uint16_t offset, uint8_t value) override {
        machine_.AnswerLine(com_);
        uart_.Write(offset, value);
    }

  private:
    Machine& machine_;
    int com_;
    Uart& uart_;
};

// The COM ports' addresses and IRQs, COM1 first.
struct ComPort {
    uint16_t base;
    int irq;
};
constexpr ComPort kComPorts[8] = {{0x3F8, 4},  {0x2F8, 3},  {0x3E8, 4},  {0x2E8, 3},
                                  {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};

// Safe points between two full ones. A quick one takes the interrupts that are pending and
// nothing else; a full one costs clock reads and looks at the devices, which at a byte per
// safe point would be most of what sending costs. Waiting always ends in a full one. A door
// that sends a byte at a time makes about three safe points a byte (the put, its carrier
// tests), and its transmitter moves at the full ones: each of those has the driver's handler
// send what was queued since, and its fixed cost (the acknowledgement, the end of interrupt,
// the driver's IER writes) is shared by about 340 bytes at this count (85 at 255, 21 at 63).
// What the count holds back is only what a full one does beyond the interrupts: a door that
// sends makes a safe point every few tens of nanoseconds, so the full ones still come far more
// often than the host is due a look (kHostLookNs), and every wait ends in one.
constexpr int kQuickSafePoints = 1023;
// Between waits, the host's sources are polled at most this often (5000 times a second).
constexpr int64_t kHostLookNs = 200'000;
// What the lines hold when a child is about to run or the program ends: waited for this long.
constexpr int64_t kDrainNs = 2'000'000'000;
// A program busy with input gets at most this many releases at once without new input.
constexpr uint64_t kMaxBusyReleases = 65536;

UartType ParseUartType(std::string v) {
    for (char& ch : v) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (v == "8250") return UartType::k8250;
    if (v == "16450") return UartType::k16450;
    if (v == "16550") return UartType::k16550;
    return UartType::k16550A;
}

// "ENDPOINT[,irq=N][,base=0xNNN]": the endpoint, and where the UART is wired when the board
// has the port elsewhere. The reason in error when an option is not one.
bool ParseWiring(const std::string& value, std::string& endpoint, MachineConfig::ComWiring& w,
                 std::string& error) {
    size_t comma = value.find(',');
    endpoint = value.substr(0, comma);
    while (comma != std::string::npos) {
        size_t next = value.find(',', comma + 1);
        std::string option = value.substr(comma + 1, next - comma - 1);
        comma = next;
        size_t eq = option.find('=');
        std::string name = option.substr(0, eq),
                    number = eq == std::string::npos ? "" : option.substr(eq + 1);
        char* end = nullptr;
        unsigned long n = number.empty() ? 0 : std::strtoul(number.c_str(), &end, 0);
        bool numeric = !number.empty() && end && *end == 0;
        if (name == "irq" && numeric && n >= 2 && n <= 15) {
            w.irq = int(n);
        } else if (name == "base" && numeric && n >= 0x100 && n <= 0xFFF8 && n % 8 == 0) {
            w.base = uint16_t(n);
        } else if (name == "profile" && eq != std::string::npos &&
                   host::ParseTerminalProfile(number, w.profile)) {
        } else {
            error = "bad option '" + option +
                    "' (expected irq=N with N from 2 to 15, base=0xNNN, a multiple of 8, or "
                    "profile=ansi-bbs, vt-utf8 or auto)";
            return false;
        }
    }
    return true;
}

}  // namespace

MachineConfig MachineConfig::FromHost(int argc, char** argv, char** envp,
                                      std::initializer_list<std::string_view> host_options) {
    MachineConfig c;
    // The variables looked at below, picked out of the environment first: a board's may hold
    // many, and each is looked for by name.
    std::vector<char*> looked_at;
    for (char** e = envp; e && *e; ++e)
        for (std::string_view prefix : {"PC_", "LC_", "LANG=", "TZDIR="})
            if (std::string_view(*e).substr(0, prefix.size()) == prefix) {
                looked_at.push_back(*e);
                break;
            }
    looked_at.push_back(nullptr);
    char** vars = looked_at.data();
    std::string video = EnvOr(vars, "PC_VIDEO");
    if (video == "ega")
        c.adapter = VideoAdapter::kEga;
    else if (video == "cga")
        c.adapter = VideoAdapter::kCga;
    else if (video == "mono")
        c.adapter = VideoAdapter::kMono;
    c.console = EnvOr(vars, "PC_CONSOLE");
    c.screen_dump = EnvOr(vars, "PC_SCREEN_DUMP");
    c.screen_cells = EnvOr(vars, "PC_SCREEN_CELLS");
    c.console_utf8 =
        host::LocaleIsUtf8(EnvOr(vars, "LC_ALL"), EnvOr(vars, "LC_CTYPE"), EnvOr(vars, "LANG"));
    for (char d = 'C'; d <= 'Z'; ++d) {
        std::string name = std::string("PC_DRIVE_") + d;
        std::string dir = EnvOr(vars, name.c_str());
        if (!dir.empty()) c.drives[d] = dir;
    }
    for (int n = 1; n <= 8; ++n) {
        std::string v = EnvOr(vars, ("PC_COM" + std::to_string(n)).c_str());
        if (!v.empty() && v != "none") c.com[n] = v;
    }
    c.uart_type = ParseUartType(EnvOr(vars, "PC_UART"));
    c.speaker_bell = EnvOr(vars, "PC_SPEAKER") != "none";
    c.fossil = EnvOr(vars, "PC_FOSSIL") == "1";
    auto kilobytes = [&](const char* name, uint32_t& kb) {
        std::string v = EnvOr(vars, name);
        if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
            kb = uint32_t(
                std::min<unsigned long long>(std::strtoull(v.c_str(), nullptr, 10), 1024 * 1024));
    };
    kilobytes("PC_EMS", c.ems_kb);
    kilobytes("PC_XMS", c.xms_kb);
    for (char** e = envp; e && *e; ++e) c.environment.emplace_back(*e);
    c.local_zone = "/etc/localtime";
    if (std::string dir = EnvOr(vars, "TZDIR"); !dir.empty()) c.zone_dir = dir;
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    c.program_path = len > 0 ? std::string(self, size_t(len)) : (argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        bool taken = false;
        for (std::string_view name : host_options) {
            const std::string option = "--" + std::string(name);
            if (a == option) {
                // The value is the next argument; an option at the end has an empty one.
                c.host_options[std::string(name)] = i + 1 < argc ? argv[++i] : "";
                taken = true;
            } else if (a.size() > option.size() && a.substr(0, option.size()) == option &&
                       a[option.size()] == '=') {
                c.host_options[std::string(name)] = std::string(a.substr(option.size() + 1));
                taken = true;
            }
            if (taken) break;
        }
        if (!taken) c.args.emplace_back(a);
    }
    c.signals = true;
    return c;
}

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      cpu_(mem_),
      clock_(config_.clock ? std::move(config_.clock) : std::make_unique<HostClock>()),
      loop_(*clock_),
      processes_(config_.processes_impl ? std::move(config_.processes_impl)
                                        : host::MakeHostProcesses()),
      files_(config_.files_impl ? std::move(config_.files_impl) : host::MakeHostFiles()) {
    previous_ = g_current_machine;
    g_current_machine = this;
    host::g_ending_signal = 0;
    // First, so that a signal while a listening endpoint waits for its caller ends the wait.
    if (config_.signals) processes_->TakeEndingSignals();
    now_ns_ = clock_->MonotonicNs();
    if (auto* manual = dynamic_cast<ManualClock*>(clock_.get()))
        manual->OnMove([this] {
            quick_points_left_ = 0;
            next_tick_ns_ = kTicksDue;
        });
    InstallBiosData();
    InstallUarts();
    io_.Map(0x42, 2, &speaker_.timer());
    io_.Map(0x61, 1, &speaker_.port_b());
    video_ = std::make_unique<Video>(mem_, config_.adapter);
    crt_ = std::make_unique<Crt>(mem_, *video_);
    runtime_ = std::make_unique<Runtime>();
    dos_ = std::make_unique<Dos>(*this, config_);

    cpu_.SetVector(0x10, cpu_.AddHandler([this](Registers& r) { video_->Int10(r); }));
    cpu_.SetVector(0x21, cpu_.AddHandler([this](Registers& r) { dos_->Int21(r); }));
    cpu_.SetVector(0x11,
                   cpu_.AddHandler([this](Registers& r) { r.ax = mem_.BdaWord(bda::kEquipment); }));
    cpu_.SetVector(
        0x12, cpu_.AddHandler([this](Registers& r) { r.ax = mem_.BdaWord(bda::kMemorySizeKb); }));
    if (config_.ems_kb) ems_ = std::make_unique<Ems>(mem_, cpu_, config_.ems_kb);
    if (config_.xms_kb) xms_ = std::make_unique<Xms>(mem_, cpu_, config_.xms_kb);
    // The multitaskers' calls: INT 2Fh 1680h releases the time slice; INT 15h 1000h belongs
    // to a multitasker that is not here, so it returns at once.
    cpu_.SetVector(0x2F, cpu_.AddHandler([this](Registers& r) {
        if (r.ax == 0x1680) {
            ReleaseTimeSlice();
            r.set_al(0);
        } else if (r.ah() == extension::kService) {
            ExtensionService(r);
        } else if (xms_) {
            xms_->Int2F(r);
        }
    }));
    cpu_.SetVector(0x15, cpu_.AddHandler([this](Registers& r) {
        switch (r.ah()) {
            case 0x10:
                break;
            case 0x86:  // wait CX:DX microseconds
                Sleep(int64_t((uint32_t(r.cx) << 16) | r.dx) * 1000);
                r.SetCarry(false);
                break;
            default:
                r.set_ah(0x86);  // function not supported
                r.SetCarry(true);
        }
    }));

    if (config_.console_impl) {
        console_ = std::move(config_.console_impl);
    } else {
        std::vector<std::string> endpoints;
        for (auto& [n, endpoint] : config_.com) endpoints.push_back(endpoint);
        // PC_CONSOLE=tty asks for the terminal even where a caller is on it.
        int fd = config_.console == "none"
                     ? -1
                     : host::OpenConsoleTerminal(
                           config_.console.empty() ? endpoints : std::vector<std::string>{});
        console_ =
            fd >= 0 ? host::MakeTtyConsole(fd, config_.console_utf8) : host::MakeHeadlessConsole();
    }
    console_input_ = std::make_unique<host::ConsoleSource>(*console_);
    loop_.Add(console_input_.get());
    keyboard_ = std::make_unique<Keyboard>(*this);
    cpu_.SetVector(0x16, cpu_.AddHandler([this](Registers& r) { keyboard_->Int16(r); }));
    UpdateTicks();
}

Machine::~Machine() {
    DrainLines();
    loop_.Remove(console_input_.get());
    // The FOSSIL gives the lines back to the UARTs, and the UARTs go before their frontends:
    // what a transmitter holds goes on to its line.
    fossil_.reset();
    for (SerialPort& p : ports_) p.uart.reset();
    ports_.clear();
    g_current_machine = previous_;
}

void Machine::InstallBiosData() {
    mem_.SetBdaWord(bda::kMemorySizeKb, 640);
    mem_.SetBdaWord(bda::kEquipment, 0x0021);  // a floppy drive, 80-column colour
    mem_.SetBdaWord(bda::kKeyHead, bda::kKeyBuffer);
    mem_.SetBdaWord(bda::kKeyTail, bda::kKeyBuffer);
    mem_.SetBdaWord(bda::kKeyBufferStart, bda::kKeyBuffer);
    mem_.SetBdaWord(bda::kKeyBufferEnd, bda::kKeyBuffer + 32);
    mem_.SetByte(kModelByte, 0xFC);  // an AT
    const char date[] = "12/22/26";
    mem_.Write({0xF000, 0xFFF5}, date, 8);
}

void Machine::InstallUarts() {
    InstallBiosInterrupts(cpu_, pics_);
    for (int n = 1; n <= 8; ++n) {
        std::unique_ptr<host::Line> line;
        host::LineAnswer answer;
        MachineConfig::ComWiring wiring;
        if (auto it = config_.com_wiring.find(n); it != config_.com_wiring.end())
            wiring = it->second;
        if (auto it = config_.com_lines.find(n); it != config_.com_lines.end())
            line = std::move(it->second);
        if (auto it = config_.com.find(n); !line && it != config_.com.end()) {
            // The endpoint a board wired to the port; one that cannot be opened leaves the
            // port without a UART, and says why on the board's log.
            std::string endpoint, error;
            auto told = [this, n](const std::string& what) {
                NoteForSysop("PC_COM" + std::to_string(n) + ": " + what);
            };
            if (ParseWiring(it->second, endpoint, wiring, error))
                line = host::OpenLineToAnswer(endpoint, wiring.profile, error, told, answer);
            if (answer) line = host::MakeUnansweredLine();
            if (!line) std::fprintf(stderr, "PC_COM%d: %s\n", n, error.c_str());
        }
        if (!line) continue;
        InstallPort(n, std::move(line), wiring, std::move(answer));
    }
    if (!config_.fossil) return;
    std::vector<Fossil::Line> lines;
    for (SerialPort& p : ports_) lines.push_back({p.com, p.frontend.get(), p.uart.get()});
    fossil_ = std::make_unique<Fossil>(*this, std::move(lines));
    cpu_.SetVector(0x14,
                   cpu_.AddHandler([](void* f, Registers& r) { static_cast<Fossil*>(f)->Int14(r); },
                                   fossil_.get()));
}

void Machine::InstallPort(int n, std::unique_ptr<host::Line> line,
                          const MachineConfig::ComWiring& wiring, host::LineAnswer answer) {
    uint16_t base = wiring.base ? wiring.base : kComPorts[n - 1].base;
    int irq = wiring.irq >= 0 ? wiring.irq : kComPorts[n - 1].irq;
    SerialPort port{n, std::make_unique<host::LineFrontend>(std::move(line), loop_), nullptr};
    port.uart = std::make_unique<Uart>(
        config_.uart_type, *port.frontend, &now_ns_,
        [this, n, irq](bool level) { pics_.SetIrq(irq, level, n); },
        [this, fe = port.frontend.get()] { TransmitterStalled(*fe); });
    io_.Map(base, 8, port.uart.get());
    if (answer) {
        port.answer = std::move(answer);
        port.answering = std::make_unique<AnsweringPort>(*this, n, *port.uart);
        io_.Map(base, 8, port.answering.get());
    }
    // The BIOS's table of COM1..COM4 keeps each port in its own slot, so that the names the
    // board uses stay the ports' names; the equipment word counts the ports in it.
    if (n <= 4) {
        mem_.SetBdaWord(uint16_t(bda::kComBase + 2 * (n - 1)), base);
        int bios_ports = 0;
        for (int k = 0; k < 4; ++k)
            if (mem_.BdaWord(uint16_t(bda::kComBase + 2 * k)) != 0) ++bios_ports;
        uint16_t eq = uint16_t(mem_.BdaWord(bda::kEquipment) & ~0x0E00);
        mem_.SetBdaWord(bda::kEquipment, uint16_t(eq | (bios_ports << 9)));
    }
    ports_.push_back(std::move(port));
}

bool Machine::WireInheritedLine(int com, int fd, bool serial, std::string& error) {
    if (com < 1 || com > 8 || uart(com)) {
        error = "COM" + std::to_string(com) + " is wired already";
        return false;
    }
    auto line = host::OpenInheritedLine(fd, serial, error);
    if (!line) return false;
    InstallPort(com, std::move(line), {});
    // A child is told of it as of a line PC_COMn=fd:N wired.
    config_.com[com] = "fd:" + std::to_string(fd);
    return true;
}

std::optional<std::string> Machine::HostOption(std::string_view name) const {
    auto it = config_.host_options.find(std::string(name));
    if (it == config_.host_options.end()) return std::nullopt;
    return it->second;
}

void Machine::AnswerLine(int com) {
    for (SerialPort& p : ports_) {
        if (p.com != com || !p.answer) continue;
        host::LineAnswer answer = std::move(p.answer);
        io_.Unmap(p.answering.get());
        // The wait is the event loop's, as every other wait of the PC is: a signal ends it,
        // and its deadlines (a telnet client's second to name its terminal) are on the
        // machine's clock. Devices are not looked at meanwhile: the program is inside its
        // first access to the port.
        NoteForSysop("waiting for a caller on " + answer->Where());
        host::AwaitCaller(loop_, *answer);
        std::string error;
        // Without a caller (a signal ended the wait) the line stays without carrier, and the
        // signal ends the program at the next safe point.
        if (std::unique_ptr<host::Line> line = answer->Take(error))
            p.frontend->Answer(std::move(line));
        else if (!error.empty())
            std::fprintf(stderr, "PC_COM%d: %s\n", com, error.c_str());
    }
}

void Machine::NoteForSysop(const std::string& text) {
    console_->Note(text);
    if (console_->IsHeadless() || !host::LogIsTerminal()) host::WriteToLog(text + "\n");
}

Uart* Machine::uart(int com) {
    for (SerialPort& p : ports_)
        if (p.com == com) return p.uart.get();
    return nullptr;
}

int Machine::DeliverInterrupts(bool look) {
    if (look && fossil_) fossil_->Pump();
    if (look)
        for (SerialPort& p : ports_) {
            p.uart->PumpTransmitter();
            p.frontend->FeedDevice();
        }
    int handled = 0;
    while (cpu_.InterruptsEnabled()) {
        std::optional<uint8_t> vector = pics_.Acknowledge();
        if (!vector) break;
        ++handled;
        if (const InterruptHandler* h = cpu_.HandlerAt(cpu_.Vector(*vector))) {
            // As through an interrupt gate: the handler runs with interrupts disabled, and
            // the flags it was entered with come back with its return.
            struct Gate {
                Cpu& cpu;
                ~Gate() { cpu.SetInterruptFlag(true); }
            } gate{cpu_};
            cpu_.SetInterruptFlag(false);
            Registers r;
            r.flags = Registers::kInterrupt;
            (*h)(r);
        }
        // What the handler sent moves on and the room it made is filled, so that the next
        // interrupt is there before the program goes on.
        for (SerialPort& p : ports_) {
            p.uart->PumpTransmitter();
            if (look) p.frontend->FeedDevice();
        }
    }
    return handled;
}

void Machine::UpdateTicks() {
    LocalTime now = clock_->Now();
    uint32_t ticks = now.Ticks();
    int day = now.year * 400 + now.month * 32 + now.day;
    if (last_day_ >= 0 && day != last_day_) mem_.SetBda(bda::kMidnight, 1);
    last_day_ = day;
    mem_.SetDword({bda::kSegment, bda::kTickCount}, ticks);
    next_tick_ns_ = now_ns_ + now.NsToNextTick();
}

int Machine::FullSafePoint(bool force_look, bool may_end) {
    if (may_end && ending_held_ == 0 && host::g_ending_signal != 0 &&
        !runtime_->running_exit_chain) {
        host::DrainSignalWakeups();
        rt::Halt(uint16_t(128 + host::g_ending_signal));
    }
    if (stalled_line_) WaitForStalledLine();
    quick_points_left_ = kQuickSafePoints;
    now_ns_ = clock_->MonotonicNs();
    // The count changes 18.2 times a second; the local time behind it is not read between.
    if (now_ns_ >= next_tick_ns_) UpdateTicks();
    // The host's sources are polled at most every kHostLookNs between waits: at every full
    // safe point it would cost system calls by the thousand. A lone ESC about to be settled
    // looks first, since the rest of its sequence may be waiting in the host.
    int64_t key_deadline = keyboard_ ? keyboard_->NextDeadlineNs() : -1;
    bool look = force_look || now_ns_ - last_look_ns_ >= kHostLookNs ||
                (key_deadline >= 0 && key_deadline <= now_ns_);
    if (look) {
        loop_.Poll(now_ns_);
        last_look_ns_ = now_ns_;
    }
    for (SerialPort& p : ports_) {
        p.frontend->Service(now_ns_, look);
        p.uart->Tick();
    }
    if (keyboard_) keyboard_->Deliver(now_ns_);
    int handled = DeliverInterrupts(true);
    console_->PresentIfDue(mem_, *video_, now_ns_);
    return handled;
}

void Machine::CallFar(FarPtr entry, Registers& r) {
    if (cpu_.InterruptsEnabled()) SafePoint();
    // Code a program wrote itself at the entry, a far JMP (EA, offset, segment) as a resident
    // kernel keeps at its entries, is followed as the processor would follow it.
    for (int jumps = 0; jumps < 8 && !cpu_.HandlerAt(entry) && mem_.Byte(entry) == 0xEA; ++jumps)
        entry = {mem_.Word(entry + 3), mem_.Word(entry + 1)};
    if (const InterruptHandler* h = cpu_.HandlerAt(entry)) (*h)(r);
}

uint64_t Machine::InputTaken() const {
    uint64_t n = keyboard_ ? keyboard_->KeysTaken() : 0;
    for (const SerialPort& p : ports_) n += p.uart->BytesTaken();
    if (fossil_) n += fossil_->BytesTaken();
    return n;
}

int64_t Machine::NextDeadlineNs() {
    int64_t deadline = now_ns_ + clock_->Now().NsToNextTick();
    auto consider = [&](int64_t at) {
        if (at >= 0 && at < deadline) deadline = at;
    };
    for (SerialPort& p : ports_) {
        consider(p.uart->NextDeadlineNs());
        consider(p.frontend->NextDeadlineNs());
    }
    if (keyboard_) consider(keyboard_->NextDeadlineNs());
    return deadline;
}

Machine::Flushed Machine::FlushLines() {
    Flushed f;
    // A frontend that had no room held its device back: once the host has taken what was
    // gathered, what the device still holds moves on in a second pass (a UART's FIFO, raising
    // the interrupt that has its program send more; a FOSSIL's buffer).
    for (int pass = 0; pass < 2; ++pass) {
        f.pending = fossil_ && fossil_->Pump();
        bool made = false;
        for (SerialPort& p : ports_) {
            p.uart->PumpTransmitter();
            bool had_room = p.frontend->HasRoom();
            p.frontend->Flush();
            made = made || (!had_room && p.frontend->HasRoom());
            f.pending = f.pending || p.uart->Transmitting() || p.frontend->OutputPending();
        }
        f.room_made = f.room_made || made;
        if (!made) break;
    }
    return f;
}

void Machine::ReleaseTimeSlice() {
    // The devices move first: the transmitters look (so what the program queued goes on from
    // the interrupts it raises), the host is asked, and what is due is delivered. A program
    // still answering input it took has the host asked only when a look is due anyway: a
    // burst of keys would otherwise cost a system call a release.
    bool answering = InputTaken() != input_taken_ || busy_releases_ > 0 ||
                     keyboard_->KeysArrived() != keys_arrived_;
    int handled = FullSafePoint(!answering);
    // A program that has taken input since it last gave up its slice is busy answering it,
    // not idle: it gets the processor back at once, and for as many releases more as it took
    // bytes and keys, since it takes them from its own buffers one at a time. Otherwise a key
    // would wait here for the next tick before the program could show what it did with it.
    uint64_t taken = InputTaken();
    bool busy = handled > 0;
    if (taken != input_taken_) {
        // Owed releases add up: bytes taken in one interrupt wait in the program's ring and
        // are answered one by one over many releases.
        busy_releases_ = std::min(busy_releases_ + (taken - input_taken_), kMaxBusyReleases);
        input_taken_ = taken;
        busy = true;
    } else if (busy_releases_ > 0 && !OutputWaitsForHost()) {
        --busy_releases_;
        busy = true;
    }
    // Keys that have just arrived are the program's to take at its next look.
    if (keyboard_->KeysArrived() != keys_arrived_) {
        keys_arrived_ = keyboard_->KeysArrived();
        busy = true;
    }
    for (SerialPort& p : ports_) busy = busy || p.frontend->InputForDevice();
    if (busy) return;

    // Nothing to do: what was sent goes to the host before the wait, so that a caller is
    // never kept waiting for the end of a screen, and the sysop sees the last frame. A host
    // that took what held the program's output back has given it work: the interrupt its
    // transmitter raised, room in its buffer. It goes on at once.
    if (FlushLines().room_made) {
        DeliverInterrupts(true);
        return;
    }
    console_->Present(mem_, *video_);
    int64_t deadline = NextDeadlineNs();
    // A test's virtual clock may be set to make every release take a while.
    if (int64_t step = clock_->IdleStepNs(); step > 0) deadline = now_ns_ + step;
    loop_.Poll(deadline);
    FullSafePoint(true);
}

bool Machine::OutputWaitsForHost() const {
    for (const SerialPort& p : ports_)
        if (!p.frontend->HasRoom()) return true;
    return false;
}

void Machine::WaitForStalledLine() {
    host::LineFrontend* frontend = stalled_line_;
    stalled_line_ = nullptr;
    if (!frontend->HasRoom()) frontend->WaitForRoom();
}

void Machine::WaitForLineRoom(int com) {
    for (SerialPort& p : ports_)
        if (p.com == com && !p.frontend->HasRoom()) p.frontend->WaitForRoom();
}

void Machine::ExtensionService(Registers& r) {
    using namespace extension;
    // The longest name the program hands over: a host's path, well past DOS's own.
    constexpr size_t kLongestName = 4096;
    // A string of the program's into a buffer it gave (ES:DI, CX bytes): false where it does
    // not fit with its NUL.
    auto give = [&](const std::string& text) {
        if (text.size() + 1 > r.cx) return false;
        mem_.WriteAsciiz(r.EsDi(), text);
        r.cx = uint16_t(text.size());
        return true;
    };
    switch (r.al()) {
        case kQuery:
            r.set_al(kPresent);
            return;
        case kTransferStarts:
        case kTransferEnds:
            for (SerialPort& p : ports_) {
                if (p.com != r.dx + 1) continue;
                // What the program sent before the call is on its way: a FOSSIL's buffer and
                // the UART's FIFO go on to the frontend first, which tells the line after them.
                if (fossil_) fossil_->Pump();
                p.uart->PumpTransmitter();
                p.frontend->TransferRunning(r.al() == kTransferStarts);
            }
            r.set_al(kPresent);
            return;
        case kHoldEnding:
            HoldEnding();
            r.set_al(kPresent);
            return;
        case kReleaseEnding:
            ReleaseEnding();
            r.set_al(kPresent);
            return;
        case kOutputLogged:
            r.set_al(console_->IsHeadless() ? 1 : 0);
            return;
        case kHostPath: {
            std::string host = dos_->HostPath(mem_.ReadAsciiz(r.DsDx(), kLongestName));
            r.set_al(kPresent);
            r.SetCarry(host.empty() || !give(host));
            return;
        }
        case kHostOption: {
            std::optional<std::string> value = HostOption(mem_.ReadAsciiz(r.DsDx(), kLongestName));
            r.set_al(kPresent);
            r.SetCarry(!value || !give(*value));
            return;
        }
        case kWireSocket:
        case kWireSerial: {
            int com = r.dx + 1;
            uint32_t fd = uint32_t(r.si) << 16 | r.bx;
            std::string why;
            if (config_.com.count(com)) {
                r.set_al(1);
                r.SetCarry(false);
            } else if (fd > uint32_t(std::numeric_limits<int>::max())) {
                r.set_al(kPresent);
                r.SetCarry(true);
                give("descriptor " + std::to_string(fd) + " is not open");
            } else if (WireInheritedLine(com, int(fd), r.al() == kWireSerial, why)) {
                r.set_al(0);
                r.SetCarry(false);
            } else {
                r.set_al(kPresent);
                r.SetCarry(true);
                uint16_t room = r.cx;
                if (room > 0) {
                    why.resize(std::min<size_t>(why.size(), room - 1));
                    give(why);
                }
            }
            return;
        }
        default:
            return;
    }
}

void Machine::DrainLines() {
    int64_t end = clock_->MonotonicNs() + kDrainNs;
    while (FlushLines().pending && clock_->MonotonicNs() < end) loop_.Poll(end);
}

void Machine::Sleep(int64_t ns) {
    int64_t end = clock_->MonotonicNs() + ns;
    FlushLines();
    for (;;) {
        FullSafePoint(true);
        if (now_ns_ >= end) return;
        loop_.Poll(std::min(end, NextDeadlineNs()));
    }
}

void Machine::WaitFor(const std::function<bool()>& done) {
    for (;;) {
        FullSafePoint(true);
        if (done()) return;
        // Output that moved on may be what the wait is for.
        if (FlushLines().room_made) continue;
        console_->Present(mem_, *video_);
        int64_t deadline = NextDeadlineNs();
        if (int64_t step = clock_->IdleStepNs(); step > 0) deadline = now_ns_ + step;
        loop_.Poll(deadline);
    }
}

void Machine::SpeakerTone(unsigned hz) {
    // Changing the pitch silences the channel between its control word and its count, and
    // a sweep or a pair of tones goes silent for no time between its notes: only a tone after
    // kBurstGapNs of silence is a new burst.
    constexpr int64_t kBurstGapNs = 20'000'000;
    if (hz != 0 && speaker_hz_ == 0 &&
        (silent_since_ns_ < 0 || now_ns_ - silent_since_ns_ >= kBurstGapNs)) {
        ++speaker_bursts_;
        if (config_.speaker_bell && console_) console_->Bell();
    }
    if (hz == 0 && speaker_hz_ != 0) silent_since_ns_ = now_ns_;
    speaker_hz_ = hz;
}

}  // namespace pc
