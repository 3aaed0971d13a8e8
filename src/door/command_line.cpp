#include "door/command_line.h"

#include <cctype>
#include <string>

#include "door/call_log.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/foreign_drop.h"
#include "door/kit.h"
#include "door/node_lock.h"
#include "errors/error_report.h"
#include "pc/crt.h"
#include "pc/runtime.h"

uint8_t FirstParameter;
uint8_t NodeNumber;
bool NodeSwitchGiven;

namespace {

void Pass(int pass) {
    int count = pc::rt::ParamCount();
    for (int i = FirstParameter; i <= count; ++i) {
        std::string p = pc::rt::ParamStr(i);
        if (p.size() < 2 || (p[0] != '/' && p[0] != '-')) AbnormalTermination(1, "");
        char letter = char(std::toupper(uint8_t(p[1])));
        if (pass == 1) {
            switch (letter) {
                case '?':
                    ShowSwitchHelp();
                case 'D':
                    pc::TheCrt().SetDirectVideo(false);
                    break;
                case 'N':
                    if (p.size() > 3) AbnormalTermination(2, "");
                    NodeSwitchGiven = true;
                    // -N alone reads as node 0, like -N followed by anything but a digit.
                    NodeNumber =
                        p.size() == 3 && std::isdigit(uint8_t(p[2])) ? uint8_t(p[2] - '0') : 0;
                    break;
                case 'Q':
                    QuietMode = true;
                    break;
                default:
                    break;
            }
        } else {
            switch (letter) {
                case 'A':
                    AnsiMode = false;
                    break;
                case 'C':
                    CarrierChecking = false;
                    break;
                case 'L':
                    LocalMode = true;
                    break;
                case 'T':
                    TimeLimitActive = false;
                    break;
                default:
                    break;  // -I: the local screen always uses the internal emulation
            }
        }
    }
}

}  // namespace

void CommandLineInit() {
    FirstParameter = 1;
    NodeNumber = 0;
    NodeSwitchGiven = false;
}

void ParseCommandLine() {
    Pass(1);
    CallBegun = true;
    FindBoardDir();
    if (ForeignDropNamed()) {
        // Another board's drop file may name the node, which the lock and the configuration's
        // name then use.
        ReadForeignDrop();
        TakeNodeLock();
        // The configuration is optional beside it: its absence is no fault.
        if (FileExists(ConfigFileName())) ReadBoardConfig();
        ApplyForeignBoardFields();
    } else {
        TakeNodeLock();
        ReadDropFile();
        ReadBoardConfig();
    }
    Pass(2);
}

// Reached in the first pass, before the node lock is taken or a board file is read, and ends with
// level 0.
void ShowSwitchHelp() {
    std::string kit = std::string(kKitName) + " Version " + kKitVersion;
    const char* lines[] = {
        " -A  Force no ANSI color switch",
        " -C  Force no carrier checking switch",
        " -D  Force no direct screen writes switch",
        " -L  Force local mode switch",
        " -I  Force internal ansi emulation switch",
        " -N  Node number switch",
        " -T  Time limit override switch",
        " -Q  Local quiet mode switch",
        " -?  This help screen switch",
    };
    pc::rt::WriteLnOut();
    pc::rt::WriteLnOut(" Valid command line switches for all doors written with " + kit);
    pc::rt::WriteLnOut();
    for (const char* line : lines) pc::rt::WriteLnOut(line);
    pc::rt::WriteLnOut();
    // 79 columns: a blank, 25 rule characters, the notice, 24 rule characters.
    std::string notice = std::string("[ ") + kKitName + " " + kKitVersion + " door kit help ]";
    pc::rt::WriteLnOut(" " + std::string(25, '\xC4') + notice + std::string(24, '\xC4'));
    pc::rt::Halt(0);
}
