// What the door shows when it ends on an error: the runtime-error report on both sides and
// the command-line error report on the local screen.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/pstring.h"

// The class and the message of a runtime error number (its low byte).
const char* RuntimeErrorClass(uint8_t n);
const char* RuntimeErrorMessage(uint8_t n);
// "  CLASS: message at SSSS:OOOO", sent with SendLine.
void RuntimeErrorLine();
// The whole report; ends with the exit code 0 and no error address.
void RuntimeErrorReport();

[[noreturn]] void AbnormalTermination(uint8_t code, std::string_view text);
