#include "door/board_log.h"

#include <cctype>

#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/runtime.h"

namespace {

pc::FarPtr LogBuffer;

// The program's file name without its directory and extension, in lower case.
std::string ProgramName() {
    std::string path = pc::rt::ParamStr(0);
    size_t cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = char(std::tolower(uint8_t(c)));
    return name.empty() ? "door" : name;
}

}  // namespace

void BoardLogInit() {
    LogBuffer = pc::M().dos().AllocateProgramData(256);
}

void BoardLog(std::string_view text) {
    std::string line = ProgramName() + ": " + std::string(text) + "\n";
    pc::Registers r;
    // Through the DOS write of the program's own handle 2, in pieces its buffer takes.
    pc::Memory& mem = pc::M().mem();
    const pc::FarPtr buffer = LogBuffer;
    for (size_t at = 0; at < line.size(); at += 256) {
        std::string piece = line.substr(at, 256);
        mem.Write(buffer, piece.data(), piece.size());
        r.ax = 0x4000;
        r.bx = 2;  // standard error
        r.cx = uint16_t(piece.size());
        r.ds = buffer.seg;
        r.dx = buffer.off;
        pc::Intr(0x21, r);
    }
}

std::string DosErrorText(uint16_t code) {
    switch (code) {
        case 2:
            return "file not found";
        case 3:
            return "path not found (the directory does not exist)";
        case 4:
            return "too many open files";
        case 5:
            return "access denied (another program holds it locked, or no permission)";
        case 15:
            return "no such drive";
        case 29:
            return "write fault";
        case 30:
            return "read fault";
        case 32:
            return "sharing violation (another program holds it locked)";
        case 100:
            return "shorter than one record";
        case 101:
            return "disk write error (the disk is full)";
        default:
            return "DOS error " + std::to_string(code);
    }
}
