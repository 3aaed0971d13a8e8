#include "door/door.h"

#include <cstdio>
#include <string>
#include <vector>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "console/ansi_emulator.h"
#include "console/status_bar.h"
#include "door/board_log.h"
#include "door/call_log.h"
#include "door/caller_port.h"
#include "door/command_line.h"
#include "door/drop_file.h"
#include "door/foreign_drop.h"
#include "errors/error_report.h"
#include "io/key_input.h"
#include "io/output.h"
#include "launch/environment.h"
#include "launch/launcher.h"
#include "pc/crt.h"
#include "pc/runtime.h"

bool DropFileFound;
bool ConfigFound;
bool TimeLimitActive;
bool AnsiMode;
bool LocalMode;
bool CarrierChecking;
bool QuietMode;
DriverKind CallerDriver;
uint8_t StartAttribute;
uint16_t StartVideoMode;

namespace {

pc::ExitProcedure SavedExitProc;

// Without a configuration: the colours (DOS colour numbers) of its four colour sequences,
// grey, light blue, white and blue, and of the chat, yellow for the sysop's keys and light
// cyan for the caller's.
constexpr uint8_t kDefaultColourStrings[4] = {7, 9, 15, 1};
constexpr uint8_t kDefaultChatLocalColour = 14;
constexpr uint8_t kDefaultChatRemoteColour = 11;

// Opens a board file again for the write-back, denying others everything while it is
// written; up to 21 attempts, a second in all, as when the door read them. A file
// that cannot be opened is left as it is and the log says so; the result is the I/O error
// of the write (0 when it was written or not opened), raised once every file has had its
// turn.
uint16_t WriteBack(std::string_view name, const uint8_t* record, uint16_t size) {
    pc::rt::TypedFile f;
    pc::rt::Assign(f, name);
    pc::rt::SetIoChecking(false);
    const uint16_t open_error = TryBoardFileOpen([&] {
        pc::rt::Reset(f, size);
        return pc::rt::IOResult();
    });
    if (open_error) {
        pc::rt::SetIoChecking(true);
        BoardLog(HostName(name) + " not written back after " + std::to_string(kBoardFileAttempts) +
                 " attempts: " + DosErrorText(open_error) + "; the board keeps its own copy");
        return 0;
    }
    pc::rt::Seek(f, 0);
    pc::rt::Write(f, record);
    uint16_t error = pc::rt::IOResult();
    pc::rt::Close(f);
    if (uint16_t close_error = pc::rt::IOResult(); !error) error = close_error;
    pc::rt::SetIoChecking(true);
    if (error) BoardLog(HostName(name) + " not written back: " + DosErrorText(error));
    return error;
}

// Why the caller's port did not open, for the board's log: the level alone (the status's low
// byte) says little to a sysop.
void LogPortFailure(uint8_t index, uint16_t status) {
    const std::string com = "COM" + std::to_string(index + 1);
    std::string why;
    if (status == port_status::kBadArgument && index >= kPortTableRows) {
        why = "the drop file names COM port " + std::to_string(Session.ComPort()) +
              "; the door drives COM1 to COM8";
    } else if (status == port_status::kNoUart) {
        char where[64];
        std::snprintf(where, sizeof where, "no UART answers at %Xh (IRQ %d)", PortTable[index].Base,
                      PortTable[index].Irq);
        why = where;
        if (EnvGet("PC_" + com).empty())
            why += "; PC_" + com + " is not set, so nothing is wired to " + com;
    } else if (status == port_status::kNoFossil) {
        why = "the drop file asks for a FOSSIL and none answers on INT 14h";
        if (EnvGet("PC_FOSSIL") != "1") why += "; PC_FOSSIL=1 makes the PC's own resident";
        if (EnvGet("PC_" + com).empty()) why += "; PC_" + com + " is not set";
    } else {
        why = "port status " + std::to_string(status);
    }
    BoardLog(com + " did not open (level " + std::to_string(status & 0xFF) + "): " + why);
}

// A host signal ends the program with 128 and its number, and nothing on either screen says
// so: the log does.
void LogHostSignal(uint16_t level) {
    const char* name = level == 129   ? "SIGHUP"
                       : level == 130 ? "SIGINT"
                       : level == 143 ? "SIGTERM"
                                      : nullptr;
    if (name) BoardLog(std::string("ended by ") + name + " (level " + std::to_string(level) + ")");
}

}  // namespace

void DoorCoreInit() {
    DropFileFound = false;
    ConfigFound = false;
    TimeLimitActive = true;
    AnsiMode = false;
    LocalMode = true;
    CarrierChecking = true;
    QuietMode = false;
    CallerDriver = DriverKind::kUart;
    StartAttribute = 0x07;
    StartVideoMode = pc::Crt::kCO80;
    SavedExitProc = nullptr;
    CallerPort = nullptr;
    CallerModem = nullptr;
}

void FatalStartError(uint8_t code, std::string_view message) {
    pc::rt::WriteOut("\r\n");
    pc::rt::WriteOut(message);
    pc::rt::WriteOut("\a\r\n");
    pc::rt::WriteOut("Error code: " + std::to_string(code) + "\r\n");
    pc::rt::Halt(code);
}

void OpenCallerPort() {
    CallerPort = nullptr;
    bool fossil = Session.PortType() == 3;
    CallerDriver = fossil ? DriverKind::kFossil : DriverKind::kUart;
    if (fossil)
        BindFossilDriver();
    else
        BindUartDriver();
    // COM1 is port 0. A number outside 1..8 names no row of the port table, and the UART
    // driver's open refuses it; a FOSSIL answers for the ports it serves.
    auto index = uint8_t(Session.ComPort() - 1);
    if (!fossil && Config.PortIrq() != 0 && Config.PortBase() != 0) {
        uint8_t irq = Config.PortIrq();
        PortSetAddress(index, Config.PortBase(), irq, uint8_t(irq < 8 ? 0x08 + irq : 0x68 + irq));
    }
    if (!fossil && index < kPortTableRows) {
        uint16_t base = PortTable[index].Base;
        DetectUart(base, false);
        if (!FifoEnabled(base)) SetFifo(base, true, 8);
    }
    PortOpen(CallerPort, index, 5000, 5000);
    if (PortStatus != 0) {
        LogPortFailure(index, PortStatus);
        FatalStartError(uint8_t(PortStatus & 0xFF), "Failed to open port...");
    }
    // A UART that does not answer on the IRQ the board gave it would leave the door waiting
    // for ever for its first interrupt: the open fails instead, and says where it looked.
    if (!fossil && !UartIrqAnswers(PortTable[index].Base, PortTable[index].Irq)) {
        char where[96];
        std::snprintf(where, sizeof where, "COM%d at %Xh does not answer on IRQ %d\r\n", index + 1,
                      PortTable[index].Base, PortTable[index].Irq);
        PortClose(CallerPort);
        CallerPort = nullptr;
        pc::rt::WriteOut(where);
        LogPortFailure(index, port_status::kNoUart);
        FatalStartError(uint8_t(port_status::kNoUart & 0xFF), "Failed to open port...");
    }
    if (CarrierChecking && !PortCarrier(CallerPort)) {
        BoardLogUnlessShown("COM" + std::to_string(index + 1) +
                            ": no carrier when the port opened (level 99)");
        FatalStartError(99, "No carrier...");
    }
    if (fossil)
        PortSetOptions(CallerPort, port_option::kFossilWaitPut | port_option::kFossilFixCounts);
    PortSetDTR(CallerPort, true);
    PortSetRTS(CallerPort, true);
    // RTS holds the caller back when 4000 characters wait; CTS holds the door back.
    PortHardwareFlowOn(CallerPort, 4000, 500, 10);
    ModemCreate(CallerModem, CallerPort);
    // Closing the port at the end must not drop the line: the board keeps the call.
    if (PortHasOptions(CallerPort, port_option::kDropAtClose))
        PortClearOptions(CallerPort, port_option::kDropAtClose);
}

void DoorStart() {
    SavedExitProc = pc::rt::ExitProc();
    pc::rt::ExitProc() = DoorExitHandler;

    pc::Crt& crt = pc::TheCrt();
    StartAttribute = crt.TextAttr();
    StartVideoMode = crt.LastMode();
    if ((StartVideoMode & 0xFF) == pc::Crt::kMono) MonoScreen = true;

    ParseCommandLine();

    if (MonoScreen) {
        BarTextColour = 0;
        BarHighlightColour = 0;
        BarBackground = 15;
    }
    // Another board's drop file carries what the door needs of the configuration.
    if (!DropFileFound || (!ConfigFound && !ForeignDropNamed())) {
        LocalMode = true;
        CarrierChecking = false;
    }
    if (LocalMode)
        CarrierChecking = false;
    else
        OpenCallerPort();

    if (ConfigFound) return;
    // Without a configuration the colour sequences get complete defaults, so that the bar
    // codes 51..54 and the chat colours still produce colour.
    for (int i = 0; i < 4; ++i)
        Config.SetColourString(i + 1, AnsiColour(kDefaultColourStrings[i]) + "m");
    Config.SetChatLocalColour(AnsiColour(kDefaultChatLocalColour) + "m");
    Config.SetChatRemoteColour(AnsiColour(kDefaultChatRemoteColour) + "m");
}

void DoorExitHandler() {
    pc::rt::ExitProc() = SavedExitProc;

    uint16_t io_error = 0;
    if (DropFileFound) {
        SetShareMode(false, false);
        if (TimeLimitActive) Session.SetTimeLeft(MinutesLeft());
        io_error = ForeignDropNamed()
                       ? WriteForeignDropBack()
                       : WriteBack(DropFileName(), Session.bytes().data(), SessionInfo::kSize);
    }
    // Beside another board's drop file the configuration is only read: the call's changes
    // are all in the drop file.
    if (ConfigFound && !ForeignDropNamed()) {
        SetShareMode(false, false);
        uint16_t e = WriteBack(ConfigFileName(), Config.bytes().data(), BoardConfig::kSize);
        if (!io_error) io_error = e;
    }
    // An I/O error of the write-back ends the program through the runtime's own handling,
    // once both files have been written as far as they could be.
    if (io_error) pc::rt::IoError(io_error);
    LogHostSignal(pc::rt::ExitCode());
    if (pc::rt::ErrorAddrSet() && kRuntimeErrorReportOn) {
        char what[96];
        std::snprintf(
            what, sizeof what, "runtime error %u at %04X:%04X, reported on both screens (level 0)",
            unsigned(pc::rt::ExitCode()), pc::rt::ErrorAddr().seg, pc::rt::ErrorAddr().off);
        BoardLog(what);
        // The report ends the error: the exit code goes to 0 and the address is cleared, so
        // the board sees a normal end and the runtime says nothing of its own.
        RuntimeErrorReport();
    }
    if (!LocalMode && CallerPort) {
        if (PortCarrier(CallerPort) && !PortTransmitterEmpty(CallerPort))
            PortDrainOut(CallerPort, 10);
        PortFlushIn(CallerPort);
        PortClose(CallerPort);
        CarrierChecking = false;
        ModemDestroy(CallerModem);
    }
    pc::rt::FileMode() = 2;
    WriteCallLog(pc::rt::ExitCode());

    pc::Crt& crt = pc::TheCrt();
    if (crt.LastMode() != StartVideoMode) crt.TextMode(StartVideoMode);
    crt.SetTextAttr(StartAttribute);
    pc::rt::FlushOut();
    CursorShape(RememberedCursorLetter());
}

// The serial drivers give these their port work (save the UART's registers and unhook its
// interrupt; restore and hook it again) when they join the door. In local mode there is no
// port, so they do nothing.
void PortRelease() {
    if (LocalMode || !CallerPort) return;
    // What the caller has not been sent yet goes before the child gets the line, which it
    // may write to as well; a line that cannot take it in ten ticks keeps the rest for later.
    if (PortCarrier(CallerPort) && PortOutUsed(CallerPort) != 0) {
        uint16_t status = PortStatus;
        PortDrainOut(CallerPort, 10);
        PortStatus = status;
    }
    PortSaveUart(CallerPort, ChildSnapshot);
    PortDeactivate(CallerPort, true);
}

void PortReclaim() {
    if (LocalMode || !CallerPort) return;
    PortRestoreUart(CallerPort, ChildSnapshot);
    PortActivate(CallerPort, true);
}

namespace {

// A DOS list of directories, as PATH has them.
std::vector<std::string> SplitPath(const std::string& list) {
    std::vector<std::string> dirs;
    size_t start = 0;
    for (size_t end; (end = list.find(';', start)) != std::string::npos; start = end + 1)
        if (end > start) dirs.push_back(list.substr(start, end - start));
    if (start < list.size()) dirs.push_back(list.substr(start));
    return dirs;
}

// The log line for a command that will not run as asked: the interpreter that is missing, or
// the program (the batch file) that the interpreter will not find, with where it was looked
// for. The run goes on all the same: the interpreter says what it says, and the levels stay.
bool LogWhatIsMissing(std::string_view command) {
    PStr here;
    ResolvePath(".\\", false, here);
    std::string path;
    for (const std::string& dir : SplitPath(EnvGet("PATH").str())) {
        // The host's own entries are host paths already, as a child is given them.
        bool dos = dir.find('\\') != std::string::npos || (dir.size() >= 2 && dir[1] == ':');
        path += (path.empty() ? "" : ":") + (dos ? HostName(dir) : dir);
    }
    const std::string where =
        HostName(here.view()) + " (the current directory) and along PATH (" + path + ")";
    if (!FindComspec()) {
        BoardLog("no command interpreter: COMSPEC (" + EnvGet("COMSPEC").str() +
                 ") names none, and COMMAND.COM is not in " + where);
        return true;
    }
    size_t start = command.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    std::string_view word = command.substr(start);
    word = word.substr(0, word.find_first_of(" \t<>|"));
    PStr name = word;
    if (FindProgram(name) > 0) return false;
    BoardLog(std::string(word) + " was not found: looked for as it is and with .COM, .EXE " +
             "and .BAT in " + where);
    return true;
}

}  // namespace

int16_t RunChild(std::string_view command) {
    // EMS, XMS and file, in that order; no pre-allocated swap file on a network drive.
    constexpr uint16_t kSwapFlags =
        swapflag::kEms | swapflag::kXms | swapflag::kFile | swapflag::kNoPreallocateRemote;
    constexpr uint16_t kAlwaysSwap = 0xFFFF;
    // A board's SIGTERM while the child runs ends the child first; the door ends once it
    // has its port back, through its exit handler.
    EndingHold hold;
    const bool said = LogWhatIsMissing(command);
    PortRelease();
    int16_t result = 0;
    int16_t launched = 0;
    if (command.empty())
        launched = SwapExec("", "", kSwapFlags, kAlwaysSwap, true);
    else
        launched = result =
            SwapExec("", "/C " + std::string(command), kSwapFlags, kAlwaysSwap, true);
    PortReclaim();
    std::string why = SwapResultText(launched);
    if (!why.empty() && !(said && launched == swapresult::kNoInterpreter))
        BoardLog((command.empty() ? std::string("the sysop's shell") : std::string(command)) +
                 ": " + why);
    return result;
}
