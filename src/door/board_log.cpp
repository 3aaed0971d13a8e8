#include "door/board_log.h"

#include <cctype>

#include "pc/dos.h"
#include "pc/host/console.h"
#include "pc/machine.h"
#include "pc/runtime.h"

namespace {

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

void BoardLog(std::string_view text) {
    pc::rt::WriteLog(ProgramName() + ": " + std::string(text));
}

void BoardLogUnlessShown(std::string_view text) {
    if (!pc::M().console().IsHeadless()) BoardLog(text);
}

std::string HostName(std::string_view dos_name) {
    std::string host = pc::M().dos().HostPath(dos_name);
    return host.empty() ? std::string(dos_name) : host;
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
