#include "pc/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/crt.h"
#include "pc/dos.h"
#include "pc/ems.h"
#include "pc/host/console.h"
#include "pc/keyboard.h"
#include "pc/runtime.h"
#include "pc/video.h"
#include "pc/xms.h"

namespace pc {

Machine* g_current_machine = nullptr;

volatile sig_atomic_t g_signal = 0;

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
    if (g_signal == 0) g_signal = signo;
    if (g_signal_pipe[1] >= 0) {
        int saved = errno;
        [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], "s", 1);
        errno = saved;
    }
}

void InstallSignals() {
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &sa, nullptr);
    // A caller or a terminal that goes away shows up as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
}

void DrainSignalPipe() {
    char buf[64];
    while (g_signal_pipe[0] >= 0 && read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
}

std::string EnvOr(char** envp, const char* name) {
    size_t n = std::strlen(name);
    for (char** e = envp; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return {};
}

// Device numbers of the host files that a COM endpoint names, so that the console is not
// put on the caller's own terminal.
bool SameDevice(int fd, const std::string& endpoint) {
    struct stat tty {};
    if (fstat(fd, &tty) != 0) return false;
    auto same_fd = [&](int other) {
        struct stat st {};
        return fstat(other, &st) == 0 && st.st_rdev == tty.st_rdev && S_ISCHR(st.st_mode);
    };
    if (endpoint == "stdio") return same_fd(0) || same_fd(1);
    if (endpoint.rfind("fd:", 0) == 0) return same_fd(std::atoi(endpoint.c_str() + 3));
    if (endpoint.rfind("tty:", 0) == 0) {
        struct stat st {};
        return stat(endpoint.c_str() + 4, &st) == 0 && st.st_rdev == tty.st_rdev;
    }
    return false;
}

// The COM ports' addresses and IRQs, COM1 first.
struct ComPort {
    uint16_t base;
    int irq;
};
constexpr ComPort kComPorts[8] = {{0x3F8, 4},  {0x2F8, 3},  {0x3E8, 4},  {0x2E8, 3},
                                  {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};

// Bytes one UART may take from its host line in one safe point: a caller who floods the
// line cannot keep the program from running.
constexpr size_t kRxBytesPerSafePoint = 4096;

// Safe points between two full ones. A quick one takes the interrupts that are pending and
// nothing else; a full one costs clock reads and looks at the host, which at a byte per
// safe point would be most of what sending costs. Waiting always ends in a full one.
constexpr int kQuickSafePoints = 63;

UartType ParseUartType(std::string v) {
    for (char& ch : v) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (v == "8250") return UartType::k8250;
    if (v == "16450") return UartType::k16450;
    if (v == "16550") return UartType::k16550;
    return UartType::k16550A;
}

}  // namespace

MachineConfig MachineConfig::FromHost(int argc, char** argv, char** envp) {
    MachineConfig c;
    std::string video = EnvOr(envp, "PC_VIDEO");
    if (video == "ega")
        c.adapter = VideoAdapter::kEga;
    else if (video == "cga")
        c.adapter = VideoAdapter::kCga;
    else if (video == "mono")
        c.adapter = VideoAdapter::kMono;
    c.console = EnvOr(envp, "PC_CONSOLE");
    c.screen_dump = EnvOr(envp, "PC_SCREEN_DUMP");
    for (char d = 'C'; d <= 'Z'; ++d) {
        std::string name = std::string("PC_DRIVE_") + d;
        std::string dir = EnvOr(envp, name.c_str());
        if (!dir.empty()) c.drives[d] = dir;
    }
    for (int n = 1; n <= 8; ++n) {
        std::string v = EnvOr(envp, ("PC_COM" + std::to_string(n)).c_str());
        if (!v.empty() && v != "none") c.com[n] = v;
    }
    c.uart_type = ParseUartType(EnvOr(envp, "PC_UART"));
    auto kilobytes = [&](const char* name, uint32_t& kb) {
        std::string v = EnvOr(envp, name);
        if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
            kb = uint32_t(std::min<unsigned long long>(std::strtoull(v.c_str(), nullptr, 10),
                                                       1024 * 1024));
    };
    kilobytes("PC_EMS", c.ems_kb);
    kilobytes("PC_XMS", c.xms_kb);
    for (char** e = envp; e && *e; ++e) c.environment.emplace_back(*e);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    c.program_path = len > 0 ? std::string(self, size_t(len)) : (argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) c.args.emplace_back(argv[i]);
    c.signals = true;
    return c;
}

Machine::Machine(MachineConfig config)
    : config_(std::move(config)), cpu_(mem_), clock_(std::move(config_.clock)) {
    if (!clock_) clock_ = std::make_unique<HostClock>();
    manual_clock_ = clock_->IsManual();
    previous_ = g_current_machine;
    g_current_machine = this;
    g_signal = 0;
    InstallBiosData();
    InstallUarts();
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
        int fd = -1;
        if (config_.console != "none") {
            fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0 && config_.console.empty()) {
                for (auto& [n, endpoint] : config_.com)
                    if (SameDevice(fd, endpoint)) {
                        close(fd);
                        fd = -1;
                        break;
                    }
            }
        }
        console_ = fd >= 0 ? host::MakeTtyConsole(fd) : host::MakeHeadlessConsole();
    }
    keyboard_ = std::make_unique<Keyboard>(*this);
    cpu_.SetVector(0x16, cpu_.AddHandler([this](Registers& r) { keyboard_->Int16(r); }));
    if (config_.signals) InstallSignals();
    UpdateTicks();
}

Machine::~Machine() {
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
    int bios_ports = 0;
    for (int n = 1; n <= 8; ++n) {
        std::unique_ptr<host::Line> line;
        if (auto it = config_.com_lines.find(n); it != config_.com_lines.end())
            line = std::move(it->second);
        if (auto it = config_.com.find(n); !line && it != config_.com.end()) {
            // The endpoint a board wired to the port; one that cannot be opened leaves the
            // port without a UART, and says why on the board's log.
            std::string error;
            line = host::OpenLine(it->second, error);
            if (!line) std::fprintf(stderr, "PC_COM%d: %s\n", n, error.c_str());
        }
        if (!line) continue;
        const ComPort& port = kComPorts[n - 1];
        auto uart = std::make_unique<Uart>(
            config_.uart_type, std::move(line), [this] { return NowNs(); },
            [this, n, irq = port.irq](bool level) { pics_.SetIrq(irq, level, n); });
        io_.Map(port.base, 8, uart.get());
        // The BIOS's table of COM1..COM4 keeps each port in its own slot, so that the names
        // the board uses stay the ports' names.
        if (n <= 4) {
            mem_.SetBdaWord(uint16_t(bda::kComBase + 2 * (n - 1)), port.base);
            ++bios_ports;
        }
        uart_list_.push_back(uart.get());
        uarts_[n] = std::move(uart);
    }
    uint16_t eq = uint16_t(mem_.BdaWord(bda::kEquipment) & ~0x0E00);
    mem_.SetBdaWord(bda::kEquipment, uint16_t(eq | (bios_ports << 9)));
}

Uart* Machine::uart(int com) {
    auto it = uarts_.find(com);
    return it == uarts_.end() ? nullptr : it->second.get();
}

int64_t Machine::NowNs() {
    if (clock_->IsManual()) {
        LocalTime t = clock_->Now();
        auto days = std::chrono::sys_days{std::chrono::year{t.year} /
                                          std::chrono::month(unsigned(t.month)) /
                                          std::chrono::day(unsigned(t.day))};
        return int64_t(days.time_since_epoch().count()) * kNsPerDay + t.ns_since_midnight;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Machine::DeliverInterrupts(bool look_at_host) {
    size_t budget[9];
    if (look_at_host)
        for (auto& [n, uart] : uarts_)
            budget[n] = kRxBytesPerSafePoint - uart->Service(kRxBytesPerSafePoint);
    while (cpu_.InterruptsEnabled()) {
        std::optional<uint8_t> vector = pics_.Acknowledge();
        if (!vector) break;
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
        // What the handler sent goes out and the room it made is filled, so that the next
        // interrupt is there before the program goes on.
        if (look_at_host) {
            for (auto& [n, uart] : uarts_) budget[n] -= uart->Service(budget[n]);
        } else {
            for (Uart* uart : uart_list_) uart->PumpTransmitter();
        }
    }
}

void Machine::UpdateTicks() {
    LocalTime now = clock_->Now();
    uint32_t ticks = now.Ticks();
    int day = now.year * 400 + now.month * 32 + now.day;
    if (last_day_ >= 0 && day != last_day_) mem_.SetBda(bda::kMidnight, 1);
    last_day_ = day;
    last_tick_ = ticks;
    mem_.SetDword({bda::kSegment, bda::kTickCount}, ticks);
}

void Machine::QuickSafePoint() {
    if (pics_.Pending()) DeliverInterrupts(false);
}

void Machine::FullSafePoint() {
    if (g_signal != 0 && !runtime_->running_exit_chain) {
        DrainSignalPipe();
        rt::Halt(uint16_t(128 + g_signal));
    }
    // A test's clock moves only when told to: every safe point looks at it.
    quick_points_left_ = manual_clock_ ? 0 : kQuickSafePoints;
    UpdateTicks();
    if (keyboard_) keyboard_->Deliver();
    DeliverInterrupts(true);
    console_->PresentIfDue(mem_, *video_);
}

void Machine::Intr(uint8_t n, Registers& r) {
    if (cpu_.InterruptsEnabled()) SafePoint();
    if (const InterruptHandler* h = cpu_.HandlerAt(cpu_.Vector(n))) (*h)(r);
}

void Machine::CallFar(FarPtr entry, Registers& r) {
    if (cpu_.InterruptsEnabled()) SafePoint();
    if (const InterruptHandler* h = cpu_.HandlerAt(entry)) (*h)(r);
}

void Machine::ReleaseTimeSlice() {
    console_->Present(mem_, *video_);
    // A program that has taken keys since it last gave up its slice is busy answering them,
    // not idle: it gets the processor back at once, as a multitasker favours a program that
    // has just had input. Otherwise a key would wait here for the next tick before the
    // program could show what it did with it.
    uint16_t head = mem_.BdaWord(bda::kKeyHead);
    bool took_keys = head != last_key_head_;
    last_key_head_ = head;
    int64_t timeout_ns = 0;
    if (!took_keys) {
        if (clock_->IsManual())
            clock_->Idle();
        else
            timeout_ns = clock_->Now().NsToNextTick();
    }
    // The keyboard wakes for the end of a lone ESC's wait and for scripted keys.
    int64_t key_ns = keyboard_->NsToNextEvent();
    if (key_ns >= 0 && key_ns < timeout_ns) timeout_ns = key_ns;
    // The lines wake it for bytes from a caller (while the UART has room for them), for room
    // to send, and for what only time brings (the FIFO's time-out, a test line's latency).
    pollfd fds[2 + 8];
    Uart* polled[8];
    int n = 0;
    for (auto& [com, uart] : uarts_) {
        uart->BeforeWait();
        int64_t ns = uart->NsToNextEvent();
        if (ns >= 0 && ns < timeout_ns) timeout_ns = ns;
        int fd = uart->line().PollFd();
        short events = uart->line().PollEvents();
        if (uart->HostFull()) events = short(events | POLLOUT);
        if (!uart->CanTakeInput()) events = short(events & ~POLLIN);
        if (fd >= 0 && events != 0) {
            polled[n] = uart.get();
            fds[n++] = {fd, events, 0};
        }
    }
    int lines = n;
    if (g_signal_pipe[0] >= 0) fds[n++] = {g_signal_pipe[0], POLLIN, 0};
    int console_fd = console_->InputFd();
    if (console_fd >= 0) fds[n++] = {console_fd, POLLIN, 0};
    int timeout_ms = int((timeout_ns + 999'999) / 1'000'000);
    int ready = poll(fds, nfds_t(n), timeout_ms);
    if (ready > 0 && console_fd >= 0 && fds[n - 1].revents) console_->OnInput();
    // A line that woke the wait is looked at now, however short the time since its last look.
    for (int i = 0; ready > 0 && i < lines; ++i)
        if (fds[i].revents) polled[i]->Service(kRxBytesPerSafePoint, true);
    FullSafePoint();
}

void Machine::DrainLines() {
    for (Uart* uart : uart_list_) uart->Drain();
}

void Machine::Sleep(int64_t ns) {
    if (clock_->IsManual()) {
        if (auto* manual = dynamic_cast<ManualClock*>(clock_.get())) manual->AdvanceNs(ns);
        SafePoint();
        return;
    }
    for (Uart* uart : uart_list_) uart->BeforeWait();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent = (now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
        if (spent >= ns) break;
        int64_t left = ns - spent;
        pollfd fd{g_signal_pipe[0], POLLIN, 0};
        poll(&fd, g_signal_pipe[0] >= 0 ? 1 : 0, int((left + 999'999) / 1'000'000));
        FullSafePoint();
    }
}

void Machine::Speaker(unsigned hz) {
    if (hz != 0 && speaker_hz_ == 0) console_->Bell();
    speaker_hz_ = hz;
}

void Machine::NoteSignal(int signo) {
    OnSignal(signo);
}
int Machine::PendingSignal() {
    return g_signal;
}

}  // namespace pc
