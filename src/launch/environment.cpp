#include "launch/environment.h"

#include <cctype>
#include <optional>
#include <vector>

#include "launch/dos_calls.h"
#include "launch/launcher.h"
#include "pc/dos.h"
#include "pc/pc.h"

namespace {

// No value means nothing has been set yet, which is different from a copy whose last variable was
// removed.
std::optional<std::vector<std::string>> EnvCopy;

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i]))) return false;
    return true;
}

std::vector<std::string> DosEnvironment() {
    const pc::Memory& mem = pc::TheMemory();
    // The environment's segment is in the PSP, which 62h names.
    uint16_t seg = mem.Word({doscall::Call(0x6200).bx, doscall::psp::kEnvironment});
    std::vector<std::string> vars;
    uint16_t off = 0;
    while (off < 0x7FFF && mem.Byte({seg, off}) != 0) {
        std::string s = mem.ReadAsciiz({seg, off}, 0x7FFF - off);
        off = uint16_t(off + s.size() + 1);
        vars.push_back(std::move(s));
    }
    return vars;
}

std::string_view NameOf(std::string_view var) {
    // An entry without an equals sign has no end to find, so the whole entry counts as its name.
    return var.substr(0, var.find('='));
}

}  // namespace

// The launcher's unit start: the environment copy, the interpreter cache and the swap state.
void EnvironmentInit() {
    EnvCopy.reset();
    LauncherInit();
}

bool HaveEnvCopy() {
    return EnvCopy.has_value();
}

std::string EnvCopyBlock() {
    std::string block;
    if (EnvCopy)
        for (const std::string& v : *EnvCopy) {
            block += v;
            block += '\0';
        }
    block += '\0';
    return block;
}

PStr EnvGet(std::string_view name) {
    // The size test in both passes skips an entry that has no equals sign, where taking the text
    // after it would start beyond the end of the string.
    const std::vector<std::string> vars = EnvCopy ? *EnvCopy : DosEnvironment();
    // An exact match first: the host may hold names that differ only in case.
    for (const std::string& v : vars)
        if (NameOf(v) == name && v.size() > name.size())
            return std::string_view(v).substr(name.size() + 1);
    for (const std::string& v : vars)
        if (SameName(NameOf(v), name) && v.size() > name.size())
            return std::string_view(v).substr(name.size() + 1);
    return "";
}

void EnvSet(std::string_view assignment) {
    size_t eq = assignment.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    // The copy has to exist before any edit, even a removal, as the DOS block itself is not
    // written.
    if (!EnvCopy) EnvCopy = DosEnvironment();
    std::string name(assignment.substr(0, eq));
    for (char& c : name) c = char(std::toupper(uint8_t(c)));
    std::vector<std::string>& vars = *EnvCopy;
    // For "PATH=" the sign is at 4 and the size is 5, so nothing follows and the variable is
    // removed.
    bool remove = eq + 1 == assignment.size();
    std::string entry = name + std::string(assignment.substr(eq));
    for (auto it = vars.begin(); it != vars.end(); ++it) {
        if (!SameName(NameOf(*it), name)) continue;
        if (remove)
            vars.erase(it);
        else
            *it = entry;
        return;
    }
    if (!remove) vars.push_back(entry);
}
