#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/host/line_fd.h"

namespace pc::host {

namespace {

speed_t SpeedFor(uint32_t baud) {
    switch (baud) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

// A serial device. Its modem lines are the UART's: DTR and RTS go out as they are set, and
// carrier, CTS, DSR and ring come in. A pseudo-terminal has no modem lines; there the line
// counts as connected while it is open, and dropping DTR hangs it up as on a terminal.
class TtyLine final : public StreamLine {
  public:
    explicit TtyLine(int fd) {
        Attach(fd, fd, true);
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

    void SendBreak(int64_t ns) override {
        if (!Connected()) return;
        if (ns <= 0 || ioctl(rfd(), TIOCSBRK) != 0) {
            tcsendbreak(rfd(), 0);
            return;
        }
        timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        ioctl(rfd(), TIOCCBRK);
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
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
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

}  // namespace pc::host
