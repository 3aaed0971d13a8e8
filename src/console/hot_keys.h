// The sysop's hot keys: every key read from the local keyboard is offered here first.
#pragma once

#include "io/key_input.h"

// True when the key was consumed; the wait then starts again and the door never sees it.
bool HandleSysopKey(KeyCode& key);
