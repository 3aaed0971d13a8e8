/*
 * Shows a five-line menu to the caller, lets the arrow keys move a marker over it, and runs the
 * batch file of the chosen line as a child. ChooserMain drives it all: it starts the units and the
 * door, stops with exit code 100 if there is no drop file, then draws, reads keys and launches.
 * The marker's position lives in two globals that the key handler and the drawing loop share, and
 * the screen row doubles as the index into the table of entries.
 */
#include "chooser/chooser.h"

#include <string>

#include "door/call_log.h"
#include "door/door.h"
#include "door/units.h"
#include "io/key_input.h"
#include "io/output.h"
#include "launch/environment.h"
#include "pc/runtime.h"

int16_t LogonMenuRow;
int16_t LogonMenuColumn;

namespace {

struct LogonEntry {
    uint8_t colour;  // set before the menu line
    const char* line;
    const char* message;
    const char* batch_file;
};

// These rows must agree with what DrawLogonMenu prints: a blank line, the title and another blank
// line put the first entry on row 4. Adding an entry means raising kLastRow too.
constexpr int16_t kFirstRow = 4;
constexpr int16_t kLastRow = 8;

// Rows 4 to 8. The first entry is written in the title's colour.
constexpr LogonEntry kEntries[] = {
    {2, "LOGON  : bORiNG", "         \xFE bORiNG lOGON sELECTED...                ", "boring.bat"},
    {10, "LOGON  : sLOW", "         \xFE sLOW lOGON sELECTED...                  ", "slow.bat"},
    {9, "LOGON  : nORMAL", "         \xFE nORMAL lOGON sELECTED...                ", "normal.bat"},
    {5, "LOGON  : fAST", "         \xFE fAST lOGON sELECTED...                  ", "fast.bat"},
    {13, "LOGON  : uLTRA fAST!", "         \xFE uLTRA fAST lOGON sELECTED...            ",
     "ultra.bat"},
};

}  // namespace

void DrawLogonMenu() {
    ClearScreen();
    SendNewLine();
    SetColour(2);
    SendLine(std::string(16, ' ') + "SPEEDGATE V3.00");
    SendNewLine();
    for (const LogonEntry& e : kEntries) {
        if (&e != &kEntries[0]) SetColour(e.colour);
        SendLine(std::string(29, ' ') + e.line);
    }
    SendNewLine();
    SetColour(10);
    SendLine(std::string(20, ' ') + "Use the arrows to select the type of logon");
}

bool MoveLogonMarker(KeyCode key) {
    if (key == kKeyUp)
        --LogonMenuRow;
    else if (key == kKeyDown)
        ++LogonMenuRow;
    // Down on row 8 gives 9, which becomes 4; Up on row 4 gives 3, which becomes 8. The row
    // therefore stays a valid index into kEntries once kFirstRow is taken off.
    if (LogonMenuRow < kFirstRow) LogonMenuRow = kLastRow;
    if (LogonMenuRow > kLastRow) LogonMenuRow = kFirstRow;
    return key == kKeyEnter;
}

void ChooserMain() {
    StartUnits();
    CallLogName = EnvGet("SPEEDGATE_LOG");
    if (CallLogName.empty()) CallLogName = "SPEEDGAT.LOG";
    DoorStart();
    if (!DropFileFound) {
        pc::rt::WriteLnOut("\xFE eRROR! nO dROPFiLE wAS fOUND.");
        pc::rt::Halt(100);
    }
    CursorShape('N');
    LogonMenuColumn = 28;
    // Row 6 is the nORMAL entry, so Enter alone picks that one.
    LogonMenuRow = 6;
    DrawLogonMenu();

    bool done = false;
    while (!done) {
        GotoXY(uint8_t(LogonMenuColumn), uint8_t(LogonMenuRow));
        SetColour(2);
        SendLine(">");
        KeyCode key = GetKey();
        // The marker is blanked while LogonMenuRow still holds the old row; after MoveLogonMarker
        // the old position is lost and a stray marker would remain.
        GotoXY(uint8_t(LogonMenuColumn), uint8_t(LogonMenuRow));
        SendLine(" ");
        done = MoveLogonMarker(key);
    }

    const LogonEntry& chosen = kEntries[LogonMenuRow - kFirstRow];
    std::string_view batch = chosen.batch_file;
    // The log gets the name without its extension: "normal.bat" is recorded as "normal".
    CallLogChoice = batch.substr(0, batch.find('.'));
    // Row 10, column 21 is where the hint about the arrows begins; the blanks padding each message
    // cover what is left of it.
    GotoXY(21, 10);
    SetColour(10);
    SendLine(chosen.message);
    // Whatever the batch file returns, the door ends normally: the board reads only its
    // own files and the level.
    RunChild(chosen.batch_file);
    CursorShape(RememberedCursorLetter());
    pc::rt::Halt(0);
}
