// Display files: the board's prepared screens, in an .ANS version for callers with ANSI and
// an .ASC version for the others, shown with the More prompt every screenful.
#pragma once

#include <string_view>

inline constexpr int kDisplayFileAttempts = 101;

// Shows the file if one of the candidate names exists (the name as given, then .ANS when
// ANSI is on, then .ASC); with more, stops after every PageLength - 1 lines to ask.
void ShowFile(std::string_view name, bool more);
