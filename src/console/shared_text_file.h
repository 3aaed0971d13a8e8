// A text-file driver that opens through DOS handles with an explicit sharing mode, so that
// the nodes of a board can read one display file at the same time.
#pragma once

#include <string_view>

#include "pc/textfile.h"

// Sets the file-open mode for every later open (both flags true: deny none), then readies
// the record for this driver: the runtime's reset, rewrite and append open through it.
void AssignShared(pc::rt::TextRec& f, std::string_view name, bool others_read, bool others_write);
