#include "pc/host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "pc/machine.h"
#include "pc/video.h"
#include "support/test_pc.h"

namespace {

using pc::host::Cp437ToUtf8;

TEST(Cp437, Glyphs) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x00, " "}, {0x01, "☺"}, {0x02, "☻"}, {0x07, "•"}, {0x0D, "♪"}, {0x1B, "←"}, {0x1F, "▼"},
        {0x20, " "}, {0x41, "A"}, {0x7E, "~"}, {0x7F, "⌂"}, {0x80, "Ç"}, {0x9E, "₧"}, {0xA8, "¿"},
        {0xB0, "░"}, {0xB3, "│"}, {0xBA, "║"}, {0xC4, "─"}, {0xC9, "╔"}, {0xCD, "═"}, {0xDB, "█"},
        {0xDF, "▀"}, {0xE1, "ß"}, {0xE6, "µ"}, {0xF9, "∙"}, {0xFA, "·"}, {0xFE, "■"}, {0xFF, " "},
    };
    for (auto [byte, glyph] : cases) EXPECT_STREQ(Cp437ToUtf8(byte), glyph) << int(byte);
}

// A shifted or repeated run in the table shows up as two bytes with the same glyph.
TEST(Cp437, EveryVisibleByteHasItsOwnSingleGlyph) {
    std::set<std::string> seen;
    // 0x00, 0x20 and 0xFF all show as a space, so they are left out here; they would fail both the
    // blank and the repeat check.
    for (int c = 1; c < 0xFF; ++c) {
        if (c == 0x20) continue;
        std::string g = Cp437ToUtf8(uint8_t(c));
        ASSERT_FALSE(g.empty()) << c;
        auto lead = uint8_t(g[0]);
        // The lead byte gives the length of the UTF-8 sequence, so a size that differs means more
        // or less than one character. 0x80 is "Ç", C3 87, two bytes; 0xB3 is "│", E2 94 82, three.
        size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        EXPECT_EQ(g.size(), len) << c;
        EXPECT_NE(g, " ") << c;
        EXPECT_TRUE(seen.insert(g).second) << "glyph of " << c << " repeated";
    }
}

// Where the terminal takes no UTF-8: one printable ASCII character a byte, the box lines and
// the blocks as lines and blocks.
TEST(Cp437, AsciiStandIns) {
    for (int c = 0; c < 256; ++c) {
        std::string a = pc::host::Cp437ToAscii(uint8_t(c));
        ASSERT_EQ(a.size(), 1u) << c;
        EXPECT_TRUE(a[0] >= 0x20 && a[0] < 0x7F) << c;
        if (c >= 0x20 && c < 0x7F) {
            EXPECT_EQ(a[0], char(c));
        }
    }
    const std::pair<uint8_t, char> cases[] = {{0xB3, '|'}, {0xBA, '|'}, {0xC4, '-'}, {0xCD, '='},
                                              {0xC9, '+'}, {0xBC, '+'}, {0xC5, '+'}, {0xB0, '#'},
                                              {0xDB, '#'}, {0xDF, '#'}, {0x82, 'e'}, {0xFE, '*'}};
    for (auto [byte, ascii] : cases) EXPECT_EQ(pc::host::Cp437ToAscii(byte)[0], ascii) << int(byte);
}

TEST(Cp437, LogTextIsUtf8WithLineFeeds) {
    // Line feeds and tabs stay, while carriage returns, the bell and the escape character are
    // dropped. 0xFE is converted to U+25A0 like any glyph.
    EXPECT_EQ(pc::host::Cp437ToLogText("\r\n\xFE Failed\a\r\nError code: 3\r\n\tx\x1b"),
              "\n\u25A0 Failed\nError code: 3\n\tx");
}

// Writes character and attribute pairs straight into text memory, without the BIOS or DOS. The
// column is advanced but never wrapped, so the caller keeps the text within its row. A string_view
// lets the text contain byte 0.
void Put(pc::Machine& m, int col, int row, std::string_view text, uint8_t attr) {
    for (char ch : text) {
        m.mem().SetByte(m.video().Cell(col, row), uint8_t(ch));
        m.mem().SetByte(m.video().Cell(col, row) + 1, attr);
        ++col;
    }
}

TEST(ScreenTextConsole, EveryRowAndColumnAsUtf8) {
    testpc::TempDir dir;
    pc::Machine m(testpc::HeadlessConfig());
    Put(m, 0, 0, "\xDA\xC4\xBF Hi", 0x1F);
    Put(m, 79, 0, "\xDB", 0x07);
    // The length is given because the literal starts with a NUL, which would otherwise end it at
    // once. That cell is expected as a space, hence " x" below.
    Put(m, 0, 1, std::string_view("\0x", 2), 0x07);
    Put(m, 78, 24, "\x01\x02", 0x07);

    std::string text = pc::host::ScreenText(m.mem(), m.video());
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 25u);
    // getline gives 25 rows with or without a line feed after the last one, so the final line feed
    // needs its own check.
    EXPECT_EQ(text.back(), '\n');
    // Six cells of text, 73 blanks and the block in column 79 make 80 cells, though the string has
    // more bytes than that.
    EXPECT_EQ(rows[0], "┌─┐ Hi" + std::string(73, ' ') + "█");
    EXPECT_EQ(rows[1], " x" + std::string(78, ' '));
    EXPECT_EQ(rows[12], std::string(80, ' '));
    EXPECT_EQ(rows[24], std::string(78, ' ') + "☺☻");

    ASSERT_TRUE(pc::host::WriteScreenDump(dir.path() + "/screen.txt", m.mem(), m.video()));
    std::ifstream in(dir.path() + "/screen.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_FALSE(pc::host::WriteScreenDump(dir.path() + "/no/such/dir", m.mem(), m.video()));

    // The 8x8 font doubles the rows from 25 to 50, and the dump has to follow the row count of the
    // moment.
    m.video().LoadFont8x8();
    std::string tall = pc::host::ScreenText(m.mem(), m.video());
    EXPECT_EQ(std::count(tall.begin(), tall.end(), '\n'), 50);
}

TEST(HeadlessConsole, DrawsNothing) {
    auto console = pc::host::MakeHeadlessConsole();
    EXPECT_TRUE(console->IsHeadless());
    EXPECT_EQ(console->InputFd(), -1);
}

// The number of control sequences ESC [ parameters <final> in a frame.
int ControlCount(const std::string& frame, char final) {
    int n = 0;
    for (size_t at = frame.find("\x1b["); at != std::string::npos;
         at = frame.find("\x1b[", at + 2)) {
        // Private sequences such as ESC [ ? 25 l stop at the question mark, so they don't count as
        // the final letter asked for.
        size_t end = frame.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && frame[end] == final) ++n;
    }
    return n;
}

// The ANSI colour that a terminal shows for a DOS colour number.
constexpr int kAnsiOfDos[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The time handed to PresentIfDue. SetUp puts it back to one second, and a test moves it by hand,
// so no real waiting is involved.
int64_t g_now_ns = 0;

// A console on the slave side of a pty, and a terminal emulator reading the master side.
class TtyConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now_ns = 1'000'000'000;
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
        // The attributes must be saved before the console is made, because making it switches the
        // terminal to raw mode.
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        // A second descriptor for the same terminal, so that Drain can write its mark and tests
        // can read the attributes after the console is gone.
        marker_fd_ = dup(slave_);
        ASSERT_EQ(pipe(stop_), 0);
        // The reader starts before the console exists, so that even the console's first output has
        // someone to take it. The bytes wait in received_ until the emulator is there.
        reader_ = std::thread([this] { ReadTerminal(); });
        console_ = pc::host::MakeTtyConsole(slave_);
        vt_ = vterm_new(25, 80);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* self) {
            if (prop == VTERM_PROP_CURSORVISIBLE)
                static_cast<TtyConsoleTest*>(self)->cursor_visible_ = val->boolean;
            return 1;
        };
        // libvterm keeps the pointer to the callbacks, not a copy, so they are a member that lives
        // as long as the emulator.
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
        // Takes the console's opening output, so a test's first Drain returns what the test itself
        // caused. It also brings cursor_visible_ up to date.
        Drain();
    }
    void TearDown() override {
        // The console goes first, while the reader still runs and can take what it writes on
        // leaving. StopReading needs the pipe, so the pipe is closed after it.
        console_.reset();
        vterm_free(vt_);
        StopReading();
        close(stop_[0]);
        close(stop_[1]);
        close(marker_fd_);
        if (master_ >= 0) close(master_);
    }

    // Everything the console wrote since the last call, fed to the emulator as well. A mark
    // written behind it on the same terminal tells when all of it has come through.
    std::string Drain() {
        // The mark is an APC string without line feeds, so the terminal's output processing passes
        // it unchanged in raw mode and in the restored mode alike.
        static constexpr std::string_view kMark = "\x1b_drained\x1b\\";
        EXPECT_EQ(write(marker_fd_, kMark.data(), kMark.size()), ssize_t(kMark.size()));
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return received_.find(kMark) != std::string::npos; })) {
            ADD_FAILURE() << "the terminal's output stopped";
            return {};
        }
        size_t at = received_.find(kMark);
        // The mark is cut out and never reaches the emulator. The lock is still held from the
        // wait, so the reader can't append between the search and the erase.
        std::string got = received_.substr(0, at);
        received_.erase(0, at + kMark.size());
        vterm_input_write(vt_, got.data(), got.size());
        return got;
    }

    // The terminal reads all the time, as a real one does: a frame larger than the pty's
    // buffer would block the console otherwise.
    void ReadTerminal() {
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A byte in the stop pipe ends the thread, and so does a master side that reports a
            // hangup or error with nothing left to read.
            if (p[1].revents || !(p[0].revents & POLLIN)) return;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            received_.append(buf, size_t(n));
            arrived_.notify_all();
        }
    }

    void StopReading() {
        // A test may stop the reader itself and TearDown then calls this again; the second call
        // finds no thread to join and does nothing.
        if (!reader_.joinable()) return;
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        reader_.join();
    }

    void Present() { console_->Present(m_.mem(), m_.video()); }

    // The pty and the emulator must change together: the console clips to the pty's size, and the
    // emulator wraps and scrolls by its own.
    void Resize(int rows, int cols) {
        winsize ws{};
        ws.ws_row = uint16_t(rows);
        ws.ws_col = uint16_t(cols);
        ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
        vterm_set_size(vt_, rows, cols);
    }

    VTermScreenCell CellAt(int row, int col) {
        VTermScreenCell cell{};
        // The row comes first here, while Put and Cell take the column first.
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
        return cell;
    }

    // The emulator's cell shows the screen memory's cell: glyph, colours and blink.
    void ExpectCell(int row, int col) {
        uint8_t ch = m_.mem().Byte(m_.video().Cell(col, row));
        uint8_t attr = m_.mem().Byte(m_.video().Cell(col, row) + 1);
        VTermScreenCell cell = CellAt(row, col);
        // Zero stands for "not blank, decode the glyph below". The three bytes that show as a
        // space are settled here.
        uint32_t expected = ch == 0x00 || ch == 0x20 || ch == 0xFF ? ' ' : 0;
        if (!expected) {
            std::string g = Cp437ToUtf8(ch);
            auto b = [&](size_t i) { return uint32_t(uint8_t(g[i])); };
            // Decodes the UTF-8 glyph to the code point that the emulator stores. For 0xB3, E2 94
            // 82 gives 0x2000 + 0x500 + 0x02 = 0x2502.
            expected = g.size() == 1 ? b(0)
                       : g.size() == 2
                           ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                           : ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        }
        // A cell that was erased and not written since holds 0, which looks the same as a space.
        uint32_t shown = cell.chars[0] == 0 ? ' ' : cell.chars[0];
        ASSERT_EQ(shown, expected) << "row " << row << " col " << col;
        ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg)) << "row " << row << " col " << col;
        ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg)) << "row " << row << " col " << col;
        // For attribute 0x1F the foreground 15 stays 15 and the background 1, DOS blue, is ANSI 4.
        // The background has three bits, since bit 7 is blink.
        ASSERT_EQ(cell.fg.indexed.idx, kAnsiOfDos[attr & 0x0F]) << "row " << row << " col " << col;
        ASSERT_EQ(cell.bg.indexed.idx, kAnsiOfDos[(attr >> 4) & 7])
            << "row " << row << " col " << col;
        ASSERT_EQ(bool(cell.attrs.blink), bool(attr & 0x80)) << "row " << row << " col " << col;
        // Bright colours have to come from the indexes 8 to 15; bold would change the glyph's
        // weight on some terminals.
        ASSERT_FALSE(cell.attrs.bold);
    }

    void ExpectScreen(int rows, int cols) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) ASSERT_NO_FATAL_FAILURE(ExpectCell(r, c));
    }

    VTermPos Cursor() {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }

    // Text in every colour pair, blinking and not, with box drawing around it.
    void PaintTestScreen() {
        for (int attr = 0; attr < 256; ++attr) {
            // The high nibble picks the row and the low one the column, with a gap after each
            // three glyphs: attribute 0x9C lands at row 2 + 9 = 11, column 4 + 12 * 4 = 52.
            int row = 2 + attr / 16, col = 4 + (attr % 16) * 4;
            Put(m_, col, row, "\xB3\x01\xFE", uint8_t(attr));
        }
        Put(m_, 0, 0, "\xC9" + std::string(78, '\xCD') + "\xBB", 0x1E);
        Put(m_, 0, 24, "\xC8" + std::string(78, '\xCD') + "\xBC", 0x1E);
        Put(m_, 2, 1, std::string_view("caf\x82 \0\x7F\xB0\xB1\xB2\xDB", 11), 0x4F);
    }

    pc::Machine m_{testpc::HeadlessConfig()};
    int master_ = -1, slave_ = -1, marker_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    // Guarded by mutex_: the reader appends, Drain removes.
    std::string received_;
    termios before_{};
    std::unique_ptr<pc::host::Console> console_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    // Changes while Drain feeds the emulator, not when the console writes.
    bool cursor_visible_ = true;
};

TEST_F(TtyConsoleTest, DrawsTheScreenThenOnlyChangedCells) {
    EXPECT_FALSE(console_->IsHeadless());
    EXPECT_FALSE(cursor_visible_);
    PaintTestScreen();
    Present();
    std::string first = Drain();
    EXPECT_EQ(first.find("\x1b[?1049h"), std::string::npos) << "the normal screen only";
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(25, 80));

    Put(m_, 40, 12, "\xC5\xC5\xC5", 0x2C);
    // The bottom right cell is the delicate one: a terminal that wraps after it would scroll the
    // whole screen, which the full comparison below would show.
    Put(m_, 79, 24, "X", 0x8E);
    Present();
    std::string second = Drain();
    EXPECT_LT(second.size(), 80u) << second;
    EXPECT_EQ(ControlCount(second, 'H'), 3) << "to the run, to the last cell, to the cursor";
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(25, 80));
    EXPECT_EQ(CellAt(24, 79).chars[0], uint32_t('X'));

    Present();
    EXPECT_EQ(Drain(), "") << "a frame without changes writes nothing";
}

TEST_F(TtyConsoleTest, ColourChangesOnlyBetweenCellsOfDifferentAttributes) {
    // The text fills the last six cells of the screen, so the 1994 cells before it form one run of
    // a single attribute.
    Put(m_, 74, 24, "abcdef", 0x1F);
    Present();
    std::string frame = Drain();
    int sgr = ControlCount(frame, 'm');
    EXPECT_EQ(sgr, 3) << "the reset before the clear, grey on black, white on blue";
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(25, 80));
}

TEST_F(TtyConsoleTest, CursorFollowsThePcCursor) {
    m_.video().SetCursor(10, 5);
    Present();
    Drain();
    EXPECT_EQ(Cursor().row, 5);
    EXPECT_EQ(Cursor().col, 10);
    EXPECT_TRUE(cursor_visible_);

    // Bit 5 of the start line, here 0x20 in the high byte, turns the PC's cursor off.
    m_.mem().SetBdaWord(pc::bda::kCursorShape, 0x2000);
    Present();
    Drain();
    EXPECT_FALSE(cursor_visible_);

    // A visible shape again, so that the position alone is what hides the cursor next.
    m_.mem().SetBdaWord(pc::bda::kCursorShape, 0x0607);
    m_.video().SetCursor(0, 25);  // below the screen: no cursor, as on the PC
    Present();
    Drain();
    EXPECT_FALSE(cursor_visible_);
}

TEST_F(TtyConsoleTest, ClipsToASmallTerminalWithoutWrapping) {
    PaintTestScreen();
    Present();
    Drain();
    Resize(10, 40);
    testing::internal::CaptureStderr();
    Present();
    Drain();
    // Told once, on the terminal's last row and on the log; a while later the row is the
    // screen's again.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The screen needs 80x25; this terminal has 40x10"), std::string::npos)
        << log;
    EXPECT_EQ(CellAt(9, 0).chars[0], uint32_t('T'));
    EXPECT_EQ(CellAt(9, 39).chars[0], uint32_t('a'));  // cut at the 40th: "...terminal ha"
    console_->PresentIfDue(m_.mem(), m_.video(), 10'000'000'000);
    Present();
    Drain();
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(10, 40));
    EXPECT_EQ(Cursor().row, 0);
    EXPECT_EQ(Cursor().col, 0);

    // A change outside the terminal draws nothing; one inside draws only itself.
    Put(m_, 60, 20, "Z", 0x07);
    Present();
    EXPECT_EQ(Drain(), "");
    Put(m_, 39, 9, "Q", 0x07);
    Present();
    Drain();
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(10, 40));
}

TEST_F(TtyConsoleTest, RedrawsEverythingWhenTheRowCountChanges) {
    // The terminal gets 50 rows first, so neither mode is clipped and only the PC's row count
    // changes.
    Resize(50, 80);
    PaintTestScreen();
    Present();
    Drain();
    m_.video().LoadFont8x8();
    Put(m_, 0, 49, "last row", 0x0A);
    Present();
    Drain();
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(50, 80));

    m_.video().SetMode(3);  // back to 25 rows, cleared: rows 25..49 of the terminal go too
    Present();
    Drain();
    // Zero means erased: the rows below the 25-row screen are cleared, not left with the old text.
    EXPECT_EQ(CellAt(49, 0).chars[0], 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectScreen(25, 80));
}

TEST_F(TtyConsoleTest, PresentIfDueWaitsForTheFrameTime) {
    console_->PresentIfDue(m_.mem(), m_.video(), g_now_ns);  // the first frame is due at once
    Drain();
    Put(m_, 5, 5, "A", 0x07);
    // After 19 ms nothing is drawn; one more millisecond makes 20 ms and the frame is due.
    g_now_ns += 19'000'000;
    console_->PresentIfDue(m_.mem(), m_.video(), g_now_ns);
    EXPECT_EQ(Drain(), "");
    g_now_ns += 1'000'000;
    console_->PresentIfDue(m_.mem(), m_.video(), g_now_ns);
    Drain();
    EXPECT_EQ(CellAt(5, 5).chars[0], uint32_t('A'));
}

TEST_F(TtyConsoleTest, BellRingsTheTerminal) {
    console_->Bell();
    EXPECT_EQ(Drain(), "\a");
}

TEST_F(TtyConsoleTest, RawModeWhileRunningAndTheTerminalAsItWasAfter) {
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON));
    // Signal keys stay with the terminal, so Ctrl-C still raises SIGINT, while Enter arrives as a
    // carriage return and Ctrl-S and Ctrl-Q as plain bytes.
    EXPECT_TRUE(raw.c_lflag & ISIG);
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);

    PaintTestScreen();
    console_->Shutdown(m_.mem(), m_.video());
    Drain();
    // The last screen stays, moved up by the line that the shell's prompt takes.
    EXPECT_EQ(Cursor().row, 24);
    EXPECT_EQ(Cursor().col, 0);
    EXPECT_TRUE(cursor_visible_);
    EXPECT_EQ(CellAt(23, 1).chars[0], uint32_t(0x2550));  // the bottom frame, one row up
    EXPECT_EQ(CellAt(24, 1).chars[0], 0u);

    termios after{};
    ASSERT_EQ(tcgetattr(marker_fd_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);

    Put(m_, 0, 0, "late", 0x07);
    Present();
    EXPECT_EQ(Drain(), "") << "nothing is drawn after the end";
}

TEST_F(TtyConsoleTest, DestroyedWithoutShutdownRestoresTheTerminal) {
    Present();
    Drain();
    // The destructor alone has to show the cursor and restore the attributes, for paths that never
    // reach Shutdown.
    console_.reset();
    Drain();
    EXPECT_TRUE(cursor_visible_);
    termios after{};
    ASSERT_EQ(tcgetattr(marker_fd_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
}

TEST_F(TtyConsoleTest, ClosedTerminalEndsTheProgramAndStopsDrawing) {
    EXPECT_EQ(console_->InputFd(), slave_);
    ASSERT_EQ(write(master_, "ab", 2), 2);
    // Waits until the two bytes have crossed the pty. Raw mode makes them readable without a line
    // end.
    pollfd p{slave_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    console_->OnInput();
    EXPECT_EQ(pc::Machine::PendingSignal(), 0);
    EXPECT_EQ(console_->InputFd(), slave_);

    // The reader polls the master side, so it must have ended before that descriptor is closed.
    StopReading();
    close(master_);
    // Keeps TearDown from closing the descriptor twice. From here on Drain can't be used, since no
    // mark would come through.
    master_ = -1;
    console_->OnInput();
    EXPECT_EQ(pc::Machine::PendingSignal(), SIGHUP);
    EXPECT_EQ(console_->InputFd(), -1);
    PaintTestScreen();
    Present();  // the write fails; the next ones are not tried
    Present();
    console_->Bell();
    console_->Shutdown(m_.mem(), m_.video());
}

}  // namespace
