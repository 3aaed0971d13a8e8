#include "errors/error_report.h"

#include <string>

#include "comm/utility.h"
#include "door/board_log.h"
#include "door/kit.h"
#include "io/output.h"
#include "pc/runtime.h"

// The class depends on the range alone, so a number without a message of its own still gets one:
// 18 is a "DOS ERROR" with the default message. 0 and 250..255 fall outside every range.
const char* RuntimeErrorClass(uint8_t n) {
    if (n >= 1 && n <= 99) return "DOS ERROR";
    if (n >= 100 && n <= 149) return "I/O ERROR";
    if (n >= 150 && n <= 199) return "CRITICAL ERROR";
    if (n >= 200 && n <= 249) return "FATAL ERROR";
    return "UNKNOWN ERROR";
}

const char* RuntimeErrorMessage(uint8_t n) {
    switch (n) {
        case 2:
            return "File not found";
        case 3:
            return "Path not found";
        case 4:
            return "Too many open files";
        case 5:
            return "File access denied";
        case 6:
            return "Bad file handle";
        case 12:
            return "Bad file access code";
        case 15:
            return "Bad drive number";
        case 16:
            return "Can't remove current dir";
        case 17:
            return "Can't rename across drives";
        case 100:
            return "Disk read error, read past eof on Typed File";
        case 101:
            return "Disk write error";
        case 102:
            return "File not assigned";
        case 103:
            return "File not open";
        case 104:
            return "File not open for input";
        case 105:
            return "File not open for output";
        case 106:
            return "Bad numeric format";
        case 150:
            return "Disk is write-protected";
        case 151:
            return "Unknown diskette unit";
        case 152:
            return "Drive not ready";
        case 153:
            return "Unknown command";
        case 154:
            return "CRC error in data";
        case 155:
            return "Bad drive request structure length";
        case 156:
            return "Disk seek error";
        case 157:
            return "Unknown diskette type";
        case 158:
            return "Sector not found";
        case 159:
            return "Printer out of paper";
        case 160:
            return "Device write fault";
        case 161:
            return "Device read fault";
        case 162:
            return "Hardware failure";
        case 200:
            return "Division by zero";
        case 201:
            return "Range check";
        case 202:
            return "Stack overflow";
        case 203:
            return "Heap overflow (Not enough memory to run)";
        case 204:
            return "Bad pointer operation";
        case 205:
            return "Floating point overflow";
        case 206:
            return "Floating point underflow";
        case 207:
            return "Bad floating point operation";
        default:
            return "Unkown.";
    }
}

void RuntimeErrorLine() {
    // Keeps the low byte, which is what both lookups take: an exit code of 456 is reported as 200,
    // "Division by zero".
    auto n = uint8_t(pc::rt::ExitCode());
    pc::FarPtr at = pc::rt::ErrorAddr();
    SendLine(std::string("  ") + RuntimeErrorClass(n) + ": " + RuntimeErrorMessage(n) + " at " +
             HexWord(at.seg).str() + ":" + HexWord(at.off).str());
}

void RuntimeErrorReport() {
    // The colours are set before the clear, so the page does not start in whatever colours the
    // door used last. Without ANSI this sends nothing.
    SetColourPair(7, 0);
    ClearScreen();
    for (int i = 0; i < 3; ++i) SendNewLine();
    SendLine(std::string("  * ") + kKitName + " has trapped a runtime error.");
    SendNewLine();
    SendLine(std::string("  This is NOT a ") + kKitName + " error, " + kKitName +
             " is just reporting the error so");
    SendLine("  you may inform the author of the error or take precautions not to");
    SendLine("  let an error in a door ruine your bbs.");
    SendNewLine();
    // 7 dashes, the 21 characters of the title and 37 dashes make 65, the width of the closing
    // rule below; a longer title needs fewer dashes.
    SendLine("  " + std::string(7, '\xC4') + "[ ERROR INFORMATION ]" + std::string(37, '\xC4'));
    RuntimeErrorLine();
    SendLine("  " + std::string(65, '\xC4'));
    SendNewLine();
    // Must stay after RuntimeErrorLine, which reads these values again when called; cleared
    // earlier, the line would show error 0 and an empty address.
    pc::rt::ExitCode() = 0;
    pc::rt::ErrorAddrSet() = false;
    pc::rt::ErrorAddr() = {};
    SendNewLine();
}

void AbnormalTermination(uint8_t code, std::string_view text) {
    pc::rt::WriteLnOut();
    pc::rt::WriteLnOut(std::string(kKitName) + " " + kKitVersion + ": Abnormal termination.");
    pc::rt::WriteOut("ERROR #" + std::to_string(code) + " ");
    if (!text.empty()) pc::rt::WriteLnOut(text);
    std::string message = std::string(text);
    if (code == 1)
        message = "Unknown or incorrect argument on command line.";
    else if (code == 2)
        message = "Invalid or missing value in -N:x. \"x\" should be 0..9";
    if (code == 1 || code == 2) pc::rt::WriteLnOut(message);
    BoardLogUnlessShown("ERROR #" + std::to_string(code) + " " + message + " (level " +
                        std::to_string(code) + ")");
    pc::rt::WriteLnOut();
    pc::rt::WriteLnOut("Use /? or -? for help with command line switches...");
    pc::rt::WriteLnOut();
    pc::rt::Halt(code);
}
