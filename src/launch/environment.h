// The door's view of the environment: the DOS environment block, or the private copy that
// the door edits for the programs it runs.
#pragma once

#include <string>
#include <string_view>

#include "pc/pstring.h"

// The value of a variable, empty when it is not set.
PStr EnvGet(std::string_view name);
// NAME=value sets or replaces, NAME= removes; the name is stored in upper case. The first
// call copies the DOS environment.
void EnvSet(std::string_view assignment);
bool HaveEnvCopy();
// The copy as a child's environment block: each string and a zero, then one more zero.
std::string EnvCopyBlock();

// The launcher unit's start (the copy, the interpreter cache, the swap state).
void EnvironmentInit();
