#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pc/host/line_fd.h"

namespace pc::host {

namespace {

struct Speed {
    uint32_t baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

speed_t SpeedFor(uint32_t baud) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return s.code;
    return B0;
}

uint32_t BaudOf(speed_t code) {
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

// A serial device taken as Linux serial programs take one, so that two programs never share
// it (two doors on one node's modem, a door and a terminal program): the UUCP lock file
// LCK..NAME in the lock directory with the owner's pid in ten characters and a line end, an
// exclusive flock on the device, and TIOCEXCL, which refuses further opens but root's.
class DeviceLock {
  public:
    DeviceLock() = default;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    // Removed only while it still names this process: a lock someone broke is theirs. The
    // device is let go for the next program (a board that kept it open opens it again).
    ~DeviceLock() {
        if (exclusive_fd_ >= 0) ioctl(exclusive_fd_, TIOCNXCL);
        if (!path_.empty() && LockOwner(path_) == getpid()) unlink(path_.c_str());
    }
    // The device is open on fd: further opens are refused while the line has it.
    void Exclusive(int fd) {
        if (ioctl(fd, TIOCEXCL) == 0) exclusive_fd_ = fd;
    }

    // Takes the lock file for the device; a stale one (its process is gone) is taken over.
    // False when a live process holds it: holder is its pid, where the file names it. A host
    // without a lock directory it may write in has no lock files to take.
    bool Take(const std::string& device, pid_t& holder, std::string& where) {
        char real[PATH_MAX];
        if (!realpath(device.c_str(), real)) return true;  // the open says why
        std::string name = real;
        if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
        std::replace(name.begin(), name.end(), '/', '_');
        std::string dir;
        for (const char* d : {"/var/lock", "/run/lock"}) {
            struct stat st {};
            if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) && access(d, W_OK) == 0) {
                dir = d;
                break;
            }
        }
        if (dir.empty()) return true;
        const std::string lock = dir + "/LCK.." + name;
        // Written whole under a name of its own, then linked in: nobody reads half a pid.
        const std::string mine = dir + "/LTMP." + std::to_string(getpid());
        int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return true;
        char text[16];
        int len = std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
        bool written = write(fd, text, size_t(len)) == len;
        close(fd);
        if (!written) {
            unlink(mine.c_str());
            return true;
        }
        bool taken = false;
        for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
            if (link(mine.c_str(), lock.c_str()) == 0) {
                taken = true;
                break;
            }
            if (errno != EEXIST) break;
            pid_t owner = LockOwner(lock);
            if (owner > 0 && owner != getpid() && (kill(owner, 0) == 0 || errno == EPERM)) {
                unlink(mine.c_str());
                holder = owner;
                where = lock;
                return false;
            }
            unlink(lock.c_str());  // stale: its process is gone
        }
        unlink(mine.c_str());
        if (taken) path_ = lock;
        return true;
    }

  private:
    // The pid a lock file holds: ten ASCII characters as now written, or a binary int as old
    // programs wrote it; 0 when it holds neither.
    static pid_t LockOwner(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char text[32] = {};
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n == 4 && (text[0] < '0' || text[0] > '9') && text[0] != ' ') {
            int pid = 0;
            std::memcpy(&pid, text, 4);
            return pid > 0 ? pid : 0;
        }
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        return pid > 0 ? pid_t(pid) : 0;
    }

    std::string path_;
    int exclusive_fd_ = -1;
};

// The process that holds an flock on the device (a terminal program's own lock), as the
// kernel lists it in /proc/locks by the device node's inode; 0 when none is listed.
pid_t FlockHolder(const std::string& device) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) return 0;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    pid_t found = 0;
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    char line[256];
    while (!found && std::fgets(line, sizeof line, locks)) {
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                        &major, &minor, &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && major == ::major(st.st_dev) &&
            minor == ::minor(st.st_dev) && pid != getpid())
            found = pid_t(pid);
    }
    std::fclose(locks);
    return found;
}

// The process other than this one that has the device open, or 0: for the log's line of a
// device someone holds without a lock file.
pid_t DeviceHolder(const std::string& device) {
    char real[PATH_MAX];
    if (!realpath(device.c_str(), real)) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* p = readdir(proc)) {
        pid_t pid = pid_t(std::atoi(p->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        if (!d) continue;
        while (dirent* f = readdir(d)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string_view(target, size_t(n)) == real) found = pid;
            if (found) break;
        }
        closedir(d);
        if (found) break;
    }
    closedir(proc);
    return found;
}

// A serial device. Its modem lines are the UART's: DTR and RTS go out as they are set, and
// carrier, CTS, DSR and ring come in. A pseudo-terminal has no modem lines; there the line
// counts as connected while it is open, and dropping DTR hangs it up as on a terminal.
class TtyLine final : public StreamLine {
  public:
    // The device's lock, held for the line's life.
    std::unique_ptr<DeviceLock> lock;

    explicit TtyLine(int fd, bool owned = true) {
        Attach(fd, fd, owned, true);
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            // Carrier is real (CLOCAL off); RTS/CTS flow control is the door's driver's, not
            // the host's, so the door sees CTS as it is.
            t.c_cflag &= ~tcflag_t(CLOCAL | CRTSCTS);
            t.c_cflag |= CREAD;
            // Bytes received with errors, and breaks, come marked instead of lost or turned
            // into signals, so the UART can report them.
            t.c_iflag &= ~tcflag_t(IGNPAR | IGNBRK | BRKINT);
            t.c_iflag |= INPCK | PARMRK;
            tcsetattr(fd, TCSANOW, &t);
        }
        parity_ = t.c_cflag & PARENB;
        int bits = 0;
        modem_lines_ = ioctl(fd, TIOCMGET, &bits) == 0;
    }

    size_t Read(uint8_t* data, size_t n) override {
        uint8_t errors[256];
        size_t got = 0;
        while (got < n) {
            size_t k = ReadWithErrors(data + got, errors, std::min(n - got, sizeof errors));
            if (k == 0) break;
            got += k;
        }
        return got;
    }

    size_t ReadWithErrors(uint8_t* data, uint8_t* errors, size_t n) override {
        size_t got = 0;
        while (got < n) {
            uint8_t raw[256];
            // A mark's bytes come out as one: what is read never gives more than was asked.
            size_t k = StreamLine::Read(raw, std::min(n - got, sizeof raw));
            if (k == 0) break;
            got += marked_.Decode(raw, k, parity_, data + got, errors + got);
        }
        return got;
    }

    void SetOutputs(bool dtr, bool rts) override {
        if (modem_lines_) {
            int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
            int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
            if (set) ioctl(rfd(), TIOCMBIS, &set);
            if (clear) ioctl(rfd(), TIOCMBIC, &clear);
        }
        StreamLine::SetOutputs(dtr, rts);
    }

    ModemInputs Inputs() override {
        ModemInputs in = StreamLine::Inputs();
        int bits = 0;
        if (modem_lines_ && Connected() && ioctl(rfd(), TIOCMGET, &bits) == 0) {
            in.cts = bits & TIOCM_CTS;
            in.dsr = bits & TIOCM_DSR;
            in.ri = bits & TIOCM_RNG;
            in.dcd = bits & TIOCM_CAR;
        }
        return in;
    }

    void SetSettings(const LineSettings& s) override {
        termios t{};
        if (!Connected() || tcgetattr(rfd(), &t) != 0) return;
        ApplyLineSettings(t, s);
        tcsetattr(rfd(), TCSANOW, &t);
        parity_ = t.c_cflag & PARENB;
    }

    void SetBreak(bool on) override {
        if (!Connected()) return;
        // A device that cannot hold a break sends one of its own length when it starts.
        if (on && ioctl(rfd(), TIOCSBRK) != 0) {
            tcsendbreak(rfd(), 0);
            return;
        }
        if (!on) ioctl(rfd(), TIOCCBRK);
    }

    // A serial device's bytes come at its speed.
    bool Paced() const override { return true; }
    std::optional<LineSettings> CurrentSettings() const override {
        termios t{};
        if (tcgetattr(rfd(), &t) != 0) return std::nullopt;
        LineSettings s;
        s.baud = BaudOf(cfgetospeed(&t));
        switch (t.c_cflag & CSIZE) {
            case CS5:
                s.data_bits = 5;
                break;
            case CS6:
                s.data_bits = 6;
                break;
            case CS7:
                s.data_bits = 7;
                break;
            default:
                s.data_bits = 8;
        }
        if (t.c_cflag & PARENB) {
            bool odd = t.c_cflag & PARODD;
            s.parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
        }
        s.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
        return s;
    }

    std::optional<ModemOutputs> CurrentOutputs() const override {
        int bits = 0;
        if (!modem_lines_ || ioctl(rfd(), TIOCMGET, &bits) != 0) return std::nullopt;
        return ModemOutputs{bool(bits & TIOCM_DTR), bool(bits & TIOCM_RTS)};
    }

  protected:
    // Dropping the real DTR is the hangup; the modem reports the carrier going.
    bool HangUp() override { return modem_lines_ ? false : StreamLine::HangUp(); }

  private:
    bool modem_lines_ = false;
    bool parity_ = false;
    MarkedInput marked_;
};

}  // namespace

size_t MarkedInput::Decode(const uint8_t* raw, size_t n, bool parity, uint8_t* data,
                           uint8_t* errors) {
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = raw[i];
        if (state_ == 0) {
            if (b == 0xFF) {
                state_ = 1;
                continue;
            }
            data[out] = b;
            errors[out++] = 0;
        } else if (state_ == 1) {
            if (b == 0) {
                state_ = 2;
                continue;
            }
            // 377 377; the host marks nothing else this way, so any other byte is taken for
            // itself, and the output is never longer than the input.
            data[out] = b;
            errors[out++] = 0;
            state_ = 0;
        } else {
            state_ = 0;
            data[out] = b;
            // A break is a 0 with a framing error, as a UART reports it.
            errors[out++] = b == 0   ? uint8_t(kRxBreak | kRxFramingError)
                            : parity ? kRxParityError
                                     : kRxFramingError;
        }
    }
    return out;
}

void ApplyLineSettings(termios& t, const LineSettings& s) {
    if (speed_t speed = SpeedFor(s.baud); speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    tcflag_t size = s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= size;
    switch (s.parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        // Stick parity: the parity bit always 1 (mark) or always 0 (space).
        case 'M':
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (s.stop_bits >= 2) t.c_cflag |= CSTOPB;
}

std::unique_ptr<Line> OpenTtyLine(const std::string& device, std::string& error) {
    auto busy = [&](pid_t holder, const std::string& how) -> std::unique_ptr<Line> {
        error = "'" + device + "' is in use" +
                (holder > 0 ? " by process " + std::to_string(holder) : std::string()) + " (" +
                how + ")";
        return nullptr;
    };
    auto lock = std::make_unique<DeviceLock>();
    pid_t holder = 0;
    std::string lock_file;
    if (!lock->Take(device, holder, lock_file)) return busy(holder, "its lock " + lock_file);
    // Not close-on-exec: a child program may be handed the line (PC_COMn=fd:N).
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) return busy(DeviceHolder(device), "it has the device to itself");
    if (fd < 0) {
        error = "cannot open '" + device + "': " + std::strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        error = "'" + device + "' is not a terminal device";
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        pid_t holder = FlockHolder(device);
        return busy(holder ? holder : DeviceHolder(device), "it holds a lock on the device");
    }
    lock->Exclusive(fd);
    auto line = std::make_unique<TtyLine>(fd);
    line->lock = std::move(lock);
    return line;
}

std::unique_ptr<Line> OpenInheritedLine(int fd, bool serial, std::string& error) {
    const std::string name = "descriptor " + std::to_string(fd);
    struct stat st {};
    if (fd < 0 || fcntl(fd, F_GETFD) == -1 || fstat(fd, &st) != 0) {
        error = name + " is not open";
        return nullptr;
    }
    if (serial) {
        if (!isatty(fd)) {
            error = name + " is not a terminal device";
            return nullptr;
        }
        return std::make_unique<TtyLine>(fd, false);
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = name + " is not a socket";
        return nullptr;
    }
    return std::make_unique<StreamLine>(fd, fd, false);
}

}  // namespace pc::host
