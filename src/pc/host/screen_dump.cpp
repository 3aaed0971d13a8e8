/*
 * Copies the machine's text screen to the host, as UTF-8 lines or as raw cell bytes, reading each
 * cell at the address the video gives for it.
 */
#include <fstream>

#include "pc/host/console.h"
#include "pc/memory.h"
#include "pc/video.h"

namespace pc::host {

std::string ScreenText(const Memory& mem, const Video& video) {
    int rows = video.Rows(), cols = video.Columns();
    std::string text;
    text.reserve(size_t(rows) * size_t(cols + 1));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) text += Cp437ToUtf8(mem.Byte(video.Cell(c, r)));
        text += '\n';
    }
    return text;
}

bool WriteScreenDump(const std::string& path, const Memory& mem, const Video& video) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << ScreenText(mem, video);
    // Closing flushes the buffer, so a late failure such as a full disk still shows in the result.
    out.close();
    return !out.fail();
}

bool WriteScreenCells(const std::string& path, const Memory& mem, const Video& video) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (int r = 0; r < video.Rows(); ++r)
        for (int c = 0; c < video.Columns(); ++c) {
            // A cell is a character byte, then its attribute: 80 by 25 cells make 4000 bytes,
            // without line ends.
            auto cell = video.Cell(c, r);
            out.put(char(mem.Byte(cell)));
            out.put(char(mem.Byte(cell + 1)));
        }
    out.close();
    return !out.fail();
}

}  // namespace pc::host
