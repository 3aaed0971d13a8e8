// The BIOS scroll of a window (INT 10h 06h/07h, and the screen unit's new line), checked cell
// by cell against a plain model of it: whole-width windows, narrow ones, up and down, and the
// counts that clear.
#include "pc/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/test_pc.h"

namespace {

struct ScrollCase {
    const char* name;
    int n, top, left, bottom, right;
};

TEST(VideoScroll, MovesTheWindowAndBlanksWhatIsLeft) {
    const ScrollCase cases[] = {
        {"whole screen up one", 1, 0, 0, 24, 79},
        {"whole screen up three", 3, 0, 0, 24, 79},
        {"whole width, some rows, down two", -2, 2, 0, 20, 79},
        {"whole width, right beyond the screen", 1, 1, 0, 23, 200},
        {"narrow window up one", 1, 3, 10, 12, 40},
        {"narrow window down three", -3, 3, 10, 12, 40},
        {"zero clears", 0, 0, 0, 24, 79},
        {"more than the height clears", 30, 5, 0, 9, 79},
        {"one row", 1, 7, 0, 7, 79},
    };
    pc::Machine m(testpc::HeadlessConfig());
    pc::Video& v = m.video();
    const int cols = v.Columns(), rows = v.Rows();
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every cell different, so that a row moved to the wrong place shows.
        std::vector<uint8_t> before(size_t(cols * rows * 2));
        for (int i = 0; i < cols * rows; ++i) {
            before[size_t(2 * i)] = uint8_t('!' + i % 90);
            before[size_t(2 * i + 1)] = uint8_t(i / 90);
        }
        m.mem().Write(v.Cell(0, 0), before.data(), before.size());

        v.Scroll(c.n, c.top, c.left, c.bottom, c.right, 0x1E);

        int right = std::min(c.right, cols - 1);
        int height = c.bottom - c.top + 1;
        int n = c.n == 0 || std::abs(c.n) >= height ? height : c.n;
        for (int row = 0; row < rows; ++row)
            for (int col = 0; col < cols; ++col) {
                uint8_t ch = before[size_t(2 * (row * cols + col))];
                uint8_t attr = before[size_t(2 * (row * cols + col) + 1)];
                if (row >= c.top && row <= c.bottom && col >= c.left && col <= right) {
                    // Up, a row takes the one n below it; down (n < 0), the one above.
                    int from = row + n;
                    if (from >= c.top && from <= c.bottom) {
                        ch = before[size_t(2 * (from * cols + col))];
                        attr = before[size_t(2 * (from * cols + col) + 1)];
                    } else {
                        ch = ' ';
                        attr = 0x1E;
                    }
                }
                ASSERT_EQ(m.mem().Byte(v.Cell(col, row)), ch) << "row " << row << " col " << col;
                ASSERT_EQ(m.mem().Byte(v.Cell(col, row) + 1), attr)
                    << "row " << row << " col " << col;
            }
    }
}

}  // namespace
