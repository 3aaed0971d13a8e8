// Whatever a text and the caller's record hold, the macro and colour-code expansion must end,
// stay inside its 255 characters and never end the door. The first bytes pick the switches
// and the record's numbers; then come up to five NUL-terminated field values (the caller's
// name and location, the sysop's name, the board's location, colour sequence 1), so that
// values can hold "@", colour codes and macro names themselves; the rest is the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "door/door.h"
#include "door/drop_file.h"
#include "door/units.h"
#include "io/macros.h"
#include "io/output.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/machine.h"

namespace {

void WriteBytes(const char* name, const uint8_t* data, size_t n) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

// The board's files in a directory of their own: conferences whose names are macros and
// colour codes, and a BBS.DAT, so that CONFNAME@ and the statistics read real records.
void WriteBoardFiles() {
    char tmpl[] = "/tmp/speedgate-macro-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
    const char* names[] = {"Main", "@CONFNAME@", "@X1F@USERNAME@", "@@@@@@@@@@@@@@@@", "@CLS@"};
    std::string file;
    for (const char* name : names) {
        ConferenceRecord c;
        c.SetName(name);
        file.append(reinterpret_cast<const char*>(c.bytes().data()), ConferenceRecord::kSize);
    }
    WriteBytes("CONFER.CFG", reinterpret_cast<const uint8_t*>(file.data()), file.size());
    BoardStats stats;
    stats.SetTotalCalls(-2147483647 - 1);
    stats.SetCallsToday(65535);
    WriteBytes("BBS.DAT", stats.bytes().data(), BoardStats::kSize);
}

pc::Machine& TheMachine() {
    static pc::Machine* machine = [] {
        WriteBoardFiles();
        pc::MachineConfig c;
        c.console = "none";
        c.program_path = "/usr/local/bin/speedgate";
        c.console_impl = pc::host::MakeHeadlessConsole();
        c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 23, 59, 59);
        auto* m = new pc::Machine(std::move(c));
        StartUnits();
        return m;
    }();
    return *machine;
}

std::string_view TakeField(std::string_view& rest) {
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TheMachine();
    if (size < 5) return 0;
    uint8_t flags = data[0];
    AnsiMode = flags & 0x01;
    LocalMode = flags & 0x02;
    CarrierChecking = false;
    Session.SetRatioType(data[1]);
    Session.SetComputerType(uint16_t(data[2] | (flags & 0x80 ? 0x100 : 0)));
    Session.SetConference(data[3]);
    Session.SetTimeLeft(int16_t(int8_t(data[4])));
    Session.SetNodeField(data[4]);
    Session.SetBaudRate(int32_t(uint32_t(data[4]) << 24 | data[1]));
    Config.SetComputerTypeName(data[2] % BoardConfig::kComputerTypeNames, "@COMPUTERTYPE@");

    std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
    Session.SetUserName(TakeField(rest));
    Session.SetLocation(TakeField(rest));
    Config.SetSysopName(TakeField(rest));
    Config.SetBoardLocation(TakeField(rest));
    Config.SetColourString(1, TakeField(rest));
    std::string_view text = rest;

    PStr expanded(text);
    ExpandMacros(expanded);
    PStr coloured(expanded);
    ExpandColourCodes(coloured);
    // Without ANSI a colour code is only ever removed.
    if (!AnsiMode && coloured.size() > expanded.size()) __builtin_trap();

    // The whole pipeline, on the local screen only: there is no caller's port here.
    LocalMode = true;
    TextMacrosOn = flags & 0x04;
    ColourCodesOn = flags & 0x08;
    BarCodesOn = flags & 0x10;
    if (flags & 0x20)
        SendLine(text);
    else
        SendText(text);
    TextMacrosOn = ColourCodesOn = BarCodesOn = true;
    return 0;
}
