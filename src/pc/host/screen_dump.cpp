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
    out.close();
    return !out.fail();
}

}  // namespace pc::host
