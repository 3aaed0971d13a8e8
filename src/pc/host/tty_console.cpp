#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pc/host/console.h"
#include "pc/host/event_loop.h"
#include "pc/memory.h"
#include "pc/video.h"

namespace pc::host {

namespace {

constexpr int64_t kFrameNs = 20'000'000;
// How long the note of a terminal smaller than the screen stays on the terminal's last row.
constexpr int64_t kSizeNoteNs = 8'000'000'000;
// Bytes typed on the local keyboard that the program has not taken yet; more are dropped, as
// a full keyboard buffer drops keys.
constexpr size_t kInputLimit = 4096;

// DOS colour numbers have blue in bit 0 and red in bit 2, ANSI ones the other way round.
constexpr int AnsiColour(int dos) {
    return (dos & 2) | ((dos & 1) << 2) | ((dos >> 2) & 1);
}

void AppendNumber(std::string& out, int n) {
    char buf[12];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

class TtyConsole final : public Console {
  public:
    TtyConsole(int fd, bool utf8);
    ~TtyConsole() override;

    bool IsHeadless() const override { return false; }
    void Present(const Memory& mem, const Video& video) override;
    void PresentIfDue(const Memory& mem, const Video& video, int64_t now_ns) override {
        now_ns_ = now_ns;
        if (now_ns - last_frame_ns_ >= kFrameNs) Present(mem, video);
    }
    int InputFd() const override { return input_open_ ? fd_ : -1; }
    void OnInput() override;
    size_t TakeInput(uint8_t* buf, size_t size) override;
    void Bell() override;
    void Shutdown(const Memory& mem, const Video& video) override;
    void Suspend() override;
    void Resume() override;
    void Note(const std::string& text) override;

  private:
    void AppendMove(int row, int col);
    void AppendMoveBelowText();
    void AppendSgr(uint8_t attr);
    void Flush();
    void Restore();

    int fd_;
    const char* (*glyph_)(uint8_t);  // a cell's character as the terminal's charset has it
    int64_t now_ns_ = 0;             // the machine's clock as last told
    termios saved_{};
    termios raw_{};
    bool have_saved_ = false;
    bool restored_ = false;
    bool suspended_ = false;
    bool broken_ = false;  // a write failed: the terminal is gone
    bool input_open_ = true;
    std::string out_;
    // The cells the terminal shows, as in the screen memory: character, attribute.
    std::vector<uint8_t> shadow_;
    int rows_ = 0, cols_ = 0;  // of the shadow; 0 until the first frame
    int term_rows_ = 0, term_cols_ = 0;
    uint32_t generation_ = 0;
    int cur_row_ = -1, cur_col_ = -1;  // the terminal's cursor, -1 when not known
    int sgr_ = -1;                     // the attribute the terminal draws with, -1 when not known
    bool cursor_shown_ = false;
    int64_t last_frame_ns_ = 0;
    std::deque<uint8_t> input_;
    // A terminal smaller than the screen is told of once; the note shows until then.
    bool size_told_ = false;
    std::string size_note_;
    int64_t size_note_until_ns_ = 0;
};

TtyConsole::TtyConsole(int fd, bool utf8) : fd_(fd), glyph_(utf8 ? Cp437ToUtf8 : Cp437ToAscii) {
    if (tcgetattr(fd_, &saved_) == 0) {
        have_saved_ = true;
        termios raw = saved_;
        raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~tcflag_t(OPOST);
        // ISIG stays on: Ctrl-C still ends the program through its exit chain. Ctrl-\ and
        // Ctrl-Z are keys: a core dump or a stopped door would leave the caller hanging and the
        // board's files unwritten.
        raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
        raw.c_cc[VQUIT] = _POSIX_VDISABLE;
        raw.c_cc[VSUSP] = _POSIX_VDISABLE;
        raw.c_cflag = (raw.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
        // One byte at least: a read after poll never reports "nothing" as 0, which is a hangup.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_ = raw;
        tcsetattr(fd_, TCSANOW, &raw);
    }
    out_ = "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
    Flush();
    cur_row_ = cur_col_ = 0;
}

TtyConsole::~TtyConsole() {
    Restore();
    close(fd_);
}

void TtyConsole::Present(const Memory& mem, const Video& video) {
    if (broken_ || restored_ || suspended_) return;
    last_frame_ns_ = now_ns_;
    int rows = video.Rows(), cols = video.Columns();
    int term_rows = rows, term_cols = cols;
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        term_rows = ws.ws_row;
        term_cols = ws.ws_col;
    }
    const uint8_t* cells = mem.At({video.TextSegment(), 0});
    size_t size = size_t(rows) * size_t(cols) * 2;
    bool full = rows != rows_ || cols != cols_ || video.Generation() != generation_ ||
                term_rows != term_rows_ || term_cols != term_cols_;
    if (full) {
        rows_ = rows;
        cols_ = cols;
        generation_ = video.Generation();
        term_rows_ = term_rows;
        term_cols_ = term_cols;
        // What the terminal showed outside the screen (more rows before, a resize) goes too.
        out_ += "\x1b[0m\x1b[H\x1b[2J";
        sgr_ = -1;
        cur_row_ = cur_col_ = 0;
    }
    int draw_rows = std::min(rows, term_rows), draw_cols = std::min(cols, term_cols);
    if (full || std::memcmp(cells, shadow_.data(), size) != 0) {
        size_t stride = size_t(cols) * 2;
        for (int r = 0; r < draw_rows; ++r) {
            const uint8_t* row = cells + size_t(r) * stride;
            const uint8_t* shown = full ? nullptr : shadow_.data() + size_t(r) * stride;
            if (shown && std::memcmp(row, shown, stride) == 0) continue;
            for (int c = 0; c < draw_cols; ++c) {
                uint8_t ch = row[2 * c], attr = row[2 * c + 1];
                if (shown && ch == shown[2 * c] && attr == shown[2 * c + 1]) continue;
                if (r != cur_row_ || c != cur_col_) AppendMove(r, c);
                if (attr != sgr_) AppendSgr(attr);
                out_ += glyph_(ch);
                // Past the terminal's last column is a place no cell has: the next cell moves
                // the cursor first, and the terminal's pending wrap never comes.
                cur_col_ = c + 1;
            }
        }
        shadow_.assign(cells, cells + size);
    }
    // A terminal smaller than the screen cuts rows or columns off without a word: the sysop
    // is told once, on the terminal's last row for a while and on the log, and the program
    // goes on with what fits.
    bool told_now = false;
    if (!size_told_ && (term_rows < rows || term_cols < cols)) {
        size_told_ = told_now = true;
        size_note_ = "The screen needs " + std::to_string(cols) + "x" + std::to_string(rows) +
                     "; this terminal has " + std::to_string(term_cols) + "x" +
                     std::to_string(term_rows) + ": the rest is not shown.";
        size_note_until_ns_ = now_ns_ + kSizeNoteNs;
        if (!LogIsTerminal()) {
            std::string line = size_note_ + "\n";
            [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
        }
    }
    if (size_note_until_ns_ != 0 && now_ns_ >= size_note_until_ns_) {
        size_note_until_ns_ = 0;
        rows_ = cols_ = 0;  // the next frame draws the row under the note again
    } else if (size_note_until_ns_ != 0 && (told_now || !out_.empty()) && draw_rows > 0) {
        AppendMove(draw_rows - 1, 0);
        out_ += "\x1b[0;7m";
        out_ += size_note_.substr(0, size_t(draw_cols));
        sgr_ = -1;
        cur_col_ = std::min(int(size_note_.size()), draw_cols);
    }
    int row = video.CursorRow(), col = video.CursorCol();
    bool show = !video.CursorHidden() && row < draw_rows && col < draw_cols;
    if (show && (row != cur_row_ || col != cur_col_)) AppendMove(row, col);
    if (show != cursor_shown_) {
        out_ += show ? "\x1b[?25h" : "\x1b[?25l";
        cursor_shown_ = show;
    }
    if (!out_.empty()) Flush();
}

// To the start of the row under the last one that shows a character. Only when that text
// reaches the terminal's bottom row does the terminal scroll, by the one line the prompt needs:
// moving to the bottom row whatever it shows would push the door's first rows away.
void TtyConsole::AppendMoveBelowText() {
    int shown = std::min(rows_, term_rows_), cols = std::min(cols_, term_cols_);
    if (shown <= 0) return;
    int last = -1;
    for (int r = 0; r < shown && cols > 0; ++r)
        for (int c = 0; c < cols; ++c) {
            uint8_t ch = shadow_[(size_t(r) * size_t(cols_) + size_t(c)) * 2];
            if (ch != 0x00 && ch != ' ' && ch != 0xFF) {
                last = r;
                break;
            }
        }
    if (last + 1 < term_rows_) {
        AppendMove(last + 1, 0);
    } else {
        AppendMove(term_rows_ - 1, 0);
        out_ += "\r\n";
    }
}

void TtyConsole::AppendMove(int row, int col) {
    out_ += "\x1b[";
    AppendNumber(out_, row + 1);
    out_ += ';';
    AppendNumber(out_, col + 1);
    out_ += 'H';
    cur_row_ = row;
    cur_col_ = col;
}

// Sixteen foreground colours as 30..37 and 90..97 rather than bold, which terminals draw as a
// heavier face as well.
void TtyConsole::AppendSgr(uint8_t attr) {
    int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    bool blink = attr & 0x80;
    bool known = sgr_ >= 0;
    bool first = true;
    auto code = [&](int n) {
        if (!first) out_ += ';';
        first = false;
        AppendNumber(out_, n);
    };
    out_ += "\x1b[";
    if (!known) code(0);
    if (!known || (sgr_ & 0x0F) != fg) code((fg < 8 ? 30 : 90) + AnsiColour(fg & 7));
    if (!known || ((sgr_ >> 4) & 7) != bg) code(40 + AnsiColour(bg));
    if (blink != (known && (sgr_ & 0x80))) code(blink ? 5 : 25);
    out_ += 'm';
    sgr_ = attr;
}

void TtyConsole::Flush() {
    size_t done = 0;
    while (!broken_ && done < out_.size()) {
        ssize_t n = write(fd_, out_.data() + done, out_.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            broken_ = true;
    }
    out_.clear();
}

void TtyConsole::OnInput() {
    if (!input_open_) return;
    uint8_t buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
        size_t keep = std::min(size_t(n), kInputLimit - input_.size());
        input_.insert(input_.end(), buf, buf + keep);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // The terminal was closed: the program ends as on a hangup, and the descriptor, which
    // would stay readable for ever, is no longer polled.
    input_open_ = false;
    NoteSignal(SIGHUP);
}

size_t TtyConsole::TakeInput(uint8_t* buf, size_t size) {
    size_t n = std::min(size, input_.size());
    std::copy_n(input_.begin(), n, buf);
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(n));
    return n;
}

void TtyConsole::Bell() {
    if (broken_ || restored_ || suspended_) return;
    out_ += '\a';
    Flush();
}

void TtyConsole::Shutdown(const Memory& mem, const Video& video) {
    // The last screen stays as the program left it, without the note of the terminal's size.
    if (size_note_until_ns_ != 0) {
        size_note_until_ns_ = 0;
        rows_ = cols_ = 0;
    }
    Present(mem, video);
    Restore();
}

// The child starts below the door's last text, as a shell's prompt would after the program.
void TtyConsole::Suspend() {
    if (restored_ || suspended_) return;
    out_ += "\x1b[0m";
    AppendMoveBelowText();
    out_ += "\x1b[?25h";
    Flush();
    if (have_saved_) tcsetattr(fd_, TCSADRAIN, &saved_);
    suspended_ = true;
}

void TtyConsole::Resume() {
    if (!suspended_) return;
    suspended_ = false;
    if (have_saved_) tcsetattr(fd_, TCSADRAIN, &raw_);
    // Nothing the terminal shows is known any more.
    rows_ = cols_ = 0;
    cur_row_ = cur_col_ = -1;
    sgr_ = -1;
    cursor_shown_ = true;
}

void TtyConsole::Note(const std::string& text) {
    if (broken_ || restored_ || suspended_) return;
    out_ += "\x1b[0m\x1b[H\x1b[2J";
    out_ += text;
    Flush();
    rows_ = cols_ = 0;  // drawn whole next time
    cur_row_ = cur_col_ = -1;
    sgr_ = -1;
}

// The last screen stays on the terminal, with the shell's prompt below its last text.
void TtyConsole::Restore() {
    if (restored_) return;
    restored_ = true;
    out_ += "\x1b[0m";
    AppendMoveBelowText();
    out_ += "\x1b[?25h";
    Flush();
    if (have_saved_) tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace

std::unique_ptr<Console> MakeTtyConsole(int fd, bool utf8) {
    return std::make_unique<TtyConsole>(fd, utf8);
}

bool LocaleIsUtf8(const std::string& lc_all, const std::string& lc_ctype, const std::string& lang) {
    const std::string& name = !lc_all.empty() ? lc_all : !lc_ctype.empty() ? lc_ctype : lang;
    if (name.empty() || name == "C" || name == "POSIX") return false;
    if (locale_t l = newlocale(LC_CTYPE_MASK, name.c_str(), locale_t(0))) {
        bool utf8 = std::strcmp(nl_langinfo_l(CODESET, l), "UTF-8") == 0;
        freelocale(l);
        return utf8;
    }
    // A locale that is not installed here: its name tells what the terminal was set up for.
    std::string lower;
    for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(".utf-8") != std::string::npos || lower.find(".utf8") != std::string::npos;
}

namespace {

// The number of the process's controlling terminal, 0 when it has none.
dev_t ControllingTerminal() {
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // pid (comm) state ppid pgrp session tty_nr: comm may hold anything but a ')' ends it.
    const char* p = strrchr(buf, ')');
    long long tty = 0;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %lld", &tty) != 1) return 0;
    return dev_t(tty);
}

// Whether a COM endpoint's descriptors (or its device) are on this terminal device.
bool OnDevice(const std::string& endpoint, dev_t device) {
    auto same_fd = [&](int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    };
    if (endpoint == "stdio") return same_fd(0) || same_fd(1);
    if (endpoint.rfind("fd:", 0) == 0) return same_fd(std::atoi(endpoint.c_str() + 3));
    if (endpoint.rfind("tty:", 0) == 0) {
        std::string path = endpoint.substr(4, endpoint.find(',') - 4);
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    }
    return false;
}

}  // namespace

int OpenConsoleTerminal(const std::vector<std::string>& caller_endpoints) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    // /dev/tty is only an alias: the controlling terminal's own number tells whether a caller
    // is on it (a board that starts its doors on a pseudo-terminal of the caller's).
    dev_t tty = ControllingTerminal();
    for (const std::string& endpoint : caller_endpoints)
        if (tty != 0 && OnDevice(endpoint, tty)) {
            close(fd);
            return -1;
        }
    return fd;
}

bool LogIsTerminal() {
    struct stat log {};
    dev_t tty = ControllingTerminal();
    return tty != 0 && fstat(2, &log) == 0 && S_ISCHR(log.st_mode) && log.st_rdev == tty;
}

void WriteToLog(std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(2, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
}

void NoteBeforeConsole(const std::string& text, bool terminal,
                       const std::vector<std::string>& caller_endpoints) {
    auto say = [](int fd, const std::string& line) {
        for (size_t done = 0; done < line.size();) {
            ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    };
    int fd = terminal ? OpenConsoleTerminal(caller_endpoints) : -1;
    // /dev/tty is only an alias: the controlling terminal's own number tells whether the log
    // goes to the same terminal.
    struct stat log {};
    bool log_is_tty = fd >= 0 && fstat(2, &log) == 0 && S_ISCHR(log.st_mode) &&
                      log.st_rdev == ControllingTerminal();
    if (fd >= 0) {
        say(fd, text + "\r\n");
        close(fd);
    }
    if (!log_is_tty) say(2, text + "\n");
}

}  // namespace pc::host
