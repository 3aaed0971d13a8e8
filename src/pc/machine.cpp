#include "pc/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

volatile sig_atomic_t g_signal = 0;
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
    previous_ = g_current_machine;
    g_current_machine = this;
    g_signal = 0;
    InstallBiosData();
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

void Machine::UpdateTicks() {
    LocalTime now = clock_->Now();
    uint32_t ticks = now.Ticks();
    int day = now.year * 400 + now.month * 32 + now.day;
    if (last_day_ >= 0 && day != last_day_) mem_.SetBda(bda::kMidnight, 1);
    last_day_ = day;
    last_tick_ = ticks;
    mem_.SetDword({bda::kSegment, bda::kTickCount}, ticks);
}

void Machine::SafePoint() {
    UpdateTicks();
    if (g_signal != 0 && !runtime_->running_exit_chain) {
        DrainSignalPipe();
        rt::Halt(uint16_t(128 + g_signal));
    }
    if (keyboard_) keyboard_->Deliver();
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
    pollfd fds[2];
    int n = 0;
    if (g_signal_pipe[0] >= 0) fds[n++] = {g_signal_pipe[0], POLLIN, 0};
    int console_fd = console_->InputFd();
    if (console_fd >= 0) fds[n++] = {console_fd, POLLIN, 0};
    int timeout_ms = int((timeout_ns + 999'999) / 1'000'000);
    int ready = poll(fds, nfds_t(n), timeout_ms);
    if (ready > 0 && console_fd >= 0 && fds[n - 1].revents) console_->OnInput();
    SafePoint();
}

void Machine::Sleep(int64_t ns) {
    if (clock_->IsManual()) {
        if (auto* manual = dynamic_cast<ManualClock*>(clock_.get())) manual->AdvanceNs(ns);
        SafePoint();
        return;
    }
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
        SafePoint();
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

bool DisableInterrupts() {
    bool was = M().cpu().InterruptsEnabled();
    M().cpu().SetInterruptFlag(false);
    return was;
}

void RestoreInterrupts(bool enabled) {
    if (enabled) EnableInterrupts();
}

void EnableInterrupts() {
    bool was = M().cpu().InterruptsEnabled();
    M().cpu().SetInterruptFlag(true);
    if (!was) M().SafePoint();
}

}  // namespace pc
