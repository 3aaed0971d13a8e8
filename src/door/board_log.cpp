#include "door/board_log.h"

#include <cctype>
#include <vector>

#include "pc/extension.h"
#include "pc/pc.h"
#include "pc/runtime.h"

namespace {

// Where a DOS name goes to the PC and its host name comes back. Cleared after each use, so
// that the door's memory holds the same between calls whatever was logged (a child program's
// run leaves it as it was).
constexpr uint16_t kNameRoom = 1024, kHostNameRoom = 1024;
pc::FarPtr NameArea{};

// The program's file name without its directory and extension, in lower case.
std::string ProgramName() {
    std::string path = pc::rt::ParamStr(0);
    size_t cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // Cut at the first dot, so C:\DOORS\GATE.EXE gives "gate" and A.B.EXE gives "a".
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = char(std::tolower(uint8_t(c)));
    return name.empty() ? "door" : name;
}

}  // namespace

void BoardLog(std::string_view text) {
    pc::rt::WriteLog(ProgramName() + ": " + std::string(text));
}

void BoardLogInit() {
    NameArea = pc::rt::ProgramData(kNameRoom + kHostNameRoom);
}

void BoardLogUnlessShown(std::string_view text) {
    pc::Registers r;
    r.set_ah(pc::extension::kService);
    r.set_al(pc::extension::kOutputLogged);
    pc::Intr(0x2F, r);
    // Where the PC does not say, as on DOS, nothing else has the line.
    if (r.al() != 1) BoardLog(text);
}

std::string HostName(std::string_view dos_name) {
    if (NameArea.IsNil() || dos_name.size() >= kNameRoom) return std::string(dos_name);
    pc::Memory& mem = pc::TheMemory();
    mem.WriteAsciiz(NameArea, dos_name);
    pc::FarPtr host = NameArea + kNameRoom;
    pc::Registers r =
        pc::extension::NamedCall(pc::extension::kHostPath, NameArea, host, kHostNameRoom);
    pc::Intr(0x2F, r);
    std::string name = r.al() != pc::extension::kPresent || r.Carry()
                           ? std::string(dos_name)
                           : mem.ReadAsciiz(host, kHostNameRoom);
    const std::vector<uint8_t> zeros(kNameRoom + kHostNameRoom, 0);
    mem.Write(NameArea, zeros.data(), zeros.size());
    return name;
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
        // From here the codes are the runtime's own, not DOS's; 101 is what SharedWrite returns
        // for a short write.
        case 100:
            return "shorter than one record";
        case 101:
            return "disk write error (the disk is full)";
        default:
            return "DOS error " + std::to_string(code);
    }
}
