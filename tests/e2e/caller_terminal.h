// A terminal emulator at the far end of a line the real program writes to: the caller's
// terminal, or the sysop's.
#pragma once

#include <vterm.h>

#include <string>

namespace e2e {

// Bulletin-board terminals home the cursor on ESC [2J, which this emulator does not do by
// itself, so the terminal adds the move. The caller's terminal takes the door's bytes as code
// page 437, one byte a cell; the sysop's takes what the console draws, UTF-8.
class CallerTerminal {
  public:
    explicit CallerTerminal(bool utf8 = false) : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, utf8 ? 1 : 0);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~CallerTerminal() { vterm_free(vt_); }
    CallerTerminal(const CallerTerminal&) = delete;
    CallerTerminal& operator=(const CallerTerminal&) = delete;

    // As the terminal was when it was switched on.
    void Reset() {
        vterm_screen_reset(screen_, 1);
        tail_.clear();
    }

    void Feed(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            vterm_input_write(vt_, p + i, 1);
            tail_ += p[i];
            if (tail_.size() > 4) tail_.erase(0, 1);
            if (tail_ == "\x1b[2J") vterm_input_write(vt_, "\x1b[H", 3);
        }
    }
    // 1-based, one byte a cell (the low byte of the character), blanks at the end cut.
    std::string Row(int row) const {
        std::string s;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{row - 1, c}, &cell);
            s += cell.chars[0] ? char(cell.chars[0]) : ' ';
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    // The row of the logon menu's marker (column 28 of rows 4 to 8), or 0 unless there is
    // exactly one.
    int MarkerRow() const {
        int found = 0;
        for (int r = 4; r <= 8; ++r) {
            if (Row(r).size() < 28 || Row(r)[27] != '>') continue;
            if (found) return 0;
            found = r;
        }
        return found;
    }
    bool MarkerOn(int row) const { return MarkerRow() == row; }

  private:
    VTerm* vt_;
    VTermScreen* screen_;
    std::string tail_;
};

}  // namespace e2e
