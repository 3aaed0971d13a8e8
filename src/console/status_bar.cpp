#include "console/status_bar.h"

#include <string>

#include "door/drop_file.h"
#include "door/kit.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/cpu.h"
#include "pc/crt.h"
#include "pc/pc.h"

bool BarVisible = false;
uint8_t BarPage = 0;
uint8_t BarTextColour = 0;
uint8_t BarHighlightColour = 4;
uint8_t BarBackground = 15;
bool BarHighlightOn = false;
PStr DoorAboutLine;
bool MonoScreen = false;
LocalCursorSlot SavedLocalCursor;

namespace {

using pc::Crt;

constexpr int kBarColumns = 80;

uint8_t Attribute(uint8_t foreground, uint8_t background) {
    return BarAttribute(foreground, background);
}

// The bar lies outside the text window, so the cursor is placed through the BIOS.
void PlaceAbsolute(int column, int row) {
    BarPlaceCursor(column, row);
}

// Writes text from the cursor on bar row `row`, with carets switching the highlight when
// `carets` is set. Nothing goes past column 80: a character there would wrap the cursor, and
// the clear after a line would then blank the row below, the caller's first row under row 2.
// Returns the column after the last one written (81 when the row is full).
int WriteBarText(Crt& crt, std::string_view text, int column, bool carets) {
    for (char ch : text) {
        // A caret takes no column: "[^Ann^]" fills five cells. It is handled before the column
        // test, so a closing caret right after the 80th character still switches the highlight
        // off.
        if (carets && ch == '^') {
            BarHighlightOn = !BarHighlightOn;
            uint8_t fg = BarHighlightOn ? BarHighlightColour : BarTextColour;
            crt.SetTextAttr(Attribute(fg, BarBackground));
            continue;
        }
        if (column > kBarColumns) break;
        crt.WriteChar(uint8_t(ch));
        ++column;
    }
    return column;
}

void BarLine(Crt& crt, int row, std::string_view text) {
    PlaceAbsolute(1, row);
    if (WriteBarText(crt, text, 1, true) <= kBarColumns) crt.ClrEol();
}

void RestoreShape() {
    CursorShape(RememberedCursorLetter());
}

std::string Field(std::string_view text, int width) {
    return PadRight(text, width, ' ').str();
}
std::string Number(int32_t value, int width) {
    return IntToStr(value, width).str();
}
// Whole millions, cut and not rounded: 2,999,999 bytes show as 2.
std::string Mb(int32_t bytes, int width) {
    return Number(bytes / 1'000'000, width);
}

void Page1() {
    BarDraw(" User [^" + Field(Session.UserName(), 30) + "^][^" + Field(Session.Location(), 30) +
                "^]  Vip [ ]",
            " Comment [^" + Field(Session.Comment(), 45) + "^]  Help F5-F8   Chat [ ]");
    // Column 78 is the blank between the brackets: 7 cells of label, 30 of name, 2 of brackets, 30
    // of location and 8 of label come to 77. ToggleVip uses the same column, so a change to the
    // text in front must be made there too.
    if (Session.VipFlag()) BarMark(0x8A, BarBackground, 78, 1, "\x04");
    if (Session.ChatRequested()) BarMark(0x8C, BarBackground, 78, 2, "\x04");
}

// The hot keys rewrite cells of this page in place: the level at column 7 of row 1, the minutes at
// column 7 of row 2 and the kill mark at column 62 of row 2. Labels and widths in front of those
// cells must keep their length.
void Page2() {
    BarDraw(" LvL [^" + Number(Session.SecurityLevel(), 3) + "^] UL(#/Mb) [^" +
                Number(Session.UploadCount(), 5) + "^/^" + Mb(Session.UploadBytes(), 5) +
                "^] Posted  [^" + Number(Session.MessagesPosted(), 5) + "^] Calls [^" +
                Number(Session.CallCount(), 5) + "^]",
            " Min [^" + Number(MinutesLeft(), 3) + "^] DL(#/Mb) [^" +
                Number(Session.DownloadCount(), 5) + "^/^" + Mb(Session.DownloadBytes(), 5) +
                "^] Recived [^" + Number(Session.MessagesReceived(), 5) + "^] Kill User [ ]");
    if (Session.KillFlag()) BarMark(0x8C, BarBackground, 62, 2, "\x04");
}

// A width of 11 holds every 32-bit value, down to -2147483648 with its sign, and makes the upper
// row 79 columns long, so nothing is cut at column 80.
void Page3() {
    BarDraw(" UL Week [^" + Number(Session.UploadWeek(), 11) + "^]      UL Month [^" +
                Number(Session.UploadMonth(), 11) + "^]      Byte Cred [^" +
                Number(Session.ByteCredit(), 11) + "^]",
            " DL Week [^" + Number(Session.DownloadWeek(), 11) + "^]      DL Month [^" +
                Number(Session.DownloadMonth(), 11) + "^]      File Cred [^" +
                Number(Session.FileCredit(), 11) + "^]");
}

void Page4() {
    BarDraw(" Baud rate  [^" + Number(Session.BaudRate(), 5) + "^] Top UL CPS [^" +
                Number(Session.TopUploadCps(), 4) + "^] Lastdate [^" + Session.LastDate().str() +
                "^] First date [^" + Session.FirstDate().str() + "^]",
            " Lock rate [^" + Number(Session.LockRate(), 6) + "^] Top DL CPS [^" +
                Number(Session.TopDownloadCps(), 4) + "^] Lasttime [^" + Session.LastTime().str() +
                "^] Birthdate  [^" + Session.BirthDate().str() + "^]");
}

struct HelpPage {
    const char* line1;
    const char* line2;
};

// Entry 0 is page 5. Codes 18h to 1Bh are the up, down, right and left arrows of the PC character
// set.
constexpr HelpPage kHelpPages[4] = {
    {" Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    Clean [^S^]creen",
     "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout"},
    {" Shift: [^\x18^] Inc Time 1 Min    [^\x1a^] Inc Time 5 Min    To Inc Acx 5 [^Page Up^]",
     "        [^\x19^] Dec Time 1 Min    [^\x1b^] Dec Time 5 Min    To Dec Acx 5 [^Page Down^]"},
    {" Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke User Up ;)",
     "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen Lines Mode"},
    {" [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: Arrow/PgUp/PgDn Keys",
     " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes The Bar"},
};

// The second line has six carets of its own, an even number, so it leaves the shared highlight
// flag as it found it. The door's own first line needs an even number as well.
void Page9() {
    std::string about = " \xC4\xC4^[^ Using ^";
    about += kKitName;
    about += "^ Version ";
    about += kKitVersion;
    about += "^]^\xC4\xC4";
    BarDraw(DoorAboutLine.view(), about);
}

}  // namespace

uint8_t BarAttribute(uint8_t foreground, uint8_t background) {
    // Foreground 4 on background 15 gives 74h, and 8Ah on 15 gives FAh. The background is cut to
    // three bits because the fourth would land on the blink bit.
    uint8_t fg = foreground > 15 ? uint8_t((foreground & 15) | 0x80) : foreground;
    return uint8_t(fg | ((background & 7) << 4));
}

void BarPlaceCursor(int column, int row) {
    pc::Registers r;
    r.ax = 0x0200;
    r.bx = 0;
    // The BIOS counts from 0, with the row in DH and the column in DL: column 78 of row 2 is
    // 014Dh.
    r.dx = uint16_t(((row - 1) << 8) | (column - 1));
    pc::Intr(0x10, r);
}

void StatusBarInit() {
    BarVisible = false;
    BarPage = 0;
    BarTextColour = 0;
    BarHighlightColour = 4;
    BarBackground = 15;
    BarHighlightOn = false;
    DoorAboutLine = "";
    MonoScreen = false;
    SavedLocalCursor = LocalCursorSlot{};
}

// The position counts from the window's corner, so it holds only while the window stays put;
// BarDraw and BarRemove correct the saved row by 2 when they move the window.
void SaveLocalCursor() {
    Crt& crt = pc::TheCrt();
    SavedLocalCursor.col = uint8_t(crt.WhereX());
    SavedLocalCursor.row = uint8_t(crt.WhereY());
    SavedLocalCursor.attr = crt.TextAttr();
}

void RestoreLocalCursor() {
    Crt& crt = pc::TheCrt();
    crt.GotoXY(SavedLocalCursor.col, SavedLocalCursor.row);
    crt.SetTextAttr(SavedLocalCursor.attr);
}

void BarDraw(std::string_view line1, std::string_view line2) {
    Crt& crt = pc::TheCrt();
    SaveLocalCursor();
    CursorShape('N');
    crt.SetTextAttr(Attribute(BarTextColour, BarBackground));
    BarLine(crt, 1, line1);
    BarLine(crt, 2, line2);
    // Done only when the bar was away, since a second pass would shift the saved row again. Row 10
    // of the full screen becomes row 8 of the window that starts at row 3.
    if (!BarVisible) {
        crt.Window(1, 3, crt.ScreenCols(), crt.WindBottom() + 1);
        // The cursor keeps its place on the screen; one that was under the bar goes to the
        // first row of the text area, in its column.
        int row = SavedLocalCursor.row - 2;
        SavedLocalCursor.row = uint8_t(row < 1 ? 1 : row);
    }
    BarVisible = true;
    RestoreLocalCursor();
    RestoreShape();
}

void BarRemove() {
    if (!BarVisible) return;
    Crt& crt = pc::TheCrt();
    SaveLocalCursor();
    CursorShape('N');
    // Widened before the blanking, because GotoXY counts from the window's corner and could not
    // reach rows 1 and 2 otherwise.
    crt.Window(1, 1, crt.ScreenCols(), crt.WindBottom() + 1);
    // Blanked in the caller's colour, not the bar's.
    for (int row = 1; row <= 2; ++row) {
        crt.GotoXY(1, row);
        crt.ClrEol();
    }
    SavedLocalCursor.row = uint8_t(SavedLocalCursor.row + 2);
    BarVisible = false;
    RestoreLocalCursor();
    RestoreShape();
}

// Does not look at BarVisible: with the bar away the text would land on the caller's rows, so
// callers make sure first, as OnPage does for the hot keys. A place outside the bar draws nothing.
void BarMark(uint8_t foreground, uint8_t background, int column, int row, std::string_view text) {
    if (row < 1 || row > 2 || column < 1 || column > kBarColumns) return;
    // Colours are reduced to normal, bright and blinking. Background 7 gives dark text on light;
    // any other, the default 15 included, becomes 0. The mark colour 8Ah (138) turns into 143,
    // bright and blinking, and the default highlight 4 into 7.
    if (MonoScreen) {
        if (background == 7) {
            foreground = foreground <= 128 ? 0 : 128;
        } else {
            background = 0;
            if (foreground <= 6)
                foreground = 7;
            else if (foreground >= 8 && foreground <= 14)
                foreground = 15;
            else if (foreground >= 128 && foreground <= 134)
                foreground = 135;
            else if (foreground >= 136 && foreground <= 142)
                foreground = 143;
        }
    }
    Crt& crt = pc::TheCrt();
    SaveLocalCursor();
    CursorShape('N');
    crt.SetTextAttr(Attribute(foreground, background));
    PlaceAbsolute(column, row);
    WriteBarText(crt, text, column, false);
    RestoreLocalCursor();
    RestoreShape();
}

void BarShowPage(int page) {
    switch (page) {
        case 1:
            Page1();
            break;
        case 2:
            Page2();
            break;
        case 3:
            Page3();
            break;
        case 4:
            Page4();
            break;
        case 5:
        case 6:
        case 7:
        case 8:
            BarDraw(kHelpPages[page - 5].line1, kHelpPages[page - 5].line2);
            break;
        case 9:
            Page9();
            break;
        case 10:
            // BarPage keeps the page last drawn, which AskFileName shows again when its prompt
            // ends.
            BarRemove();
            return;
        default:
            return;
    }
    BarPage = uint8_t(page);
}
