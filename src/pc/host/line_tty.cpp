#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A serial device. Its modem lines are the UART's: DTR and RTS go out as they are set, and
// carrier, CTS, DSR and ring come in. A pseudo-terminal has no modem lines; there the line
// counts as connected while it is open, and dropping DTR hangs it up as on a terminal.
class TtyLine final : public StreamLine {
  public:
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
    // Not close-on-exec: a child program may be handed the line (PC_COMn=fd:N).
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open '" + device + "': " + std::strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        error = "'" + device + "' is not a terminal device";
        return nullptr;
    }
    return std::make_unique<TtyLine>(fd);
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
