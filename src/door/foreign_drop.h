// The drop file of another board, named on the host's command line (--drop PATH, with
// --drop-format=door32|doorsys|dorinfo where its name does not say the format): read at the
// start in place of the door's own drop file, and written back at the end in its own format.
#pragma once

#include <cstdint>

// The host's command line names a drop file.
bool ForeignDropNamed();
// Reads it into Session and sets the door's flags as ReadDropFile does; puts the caller's
// line of a DOOR32.SYS handle on COM1 unless PC_COM1 wires the port; takes the node from the
// file unless -N gave one. A file that cannot be read, or does not read as its format,
// leaves DropFileFound false and says so in one line of the board's log.
void ReadForeignDrop();
// The board's fields that the file carries over the configuration's (the configuration is
// read after the drop file, as the node may come from the file); without a configuration
// the display files are the door's own directory's.
void ApplyForeignBoardFields();
// The security level and the time left back into the file, every other byte as it was read:
// 0, or the I/O error of the write (the log names the file).
uint16_t WriteForeignDropBack();

void ForeignDropInit();
