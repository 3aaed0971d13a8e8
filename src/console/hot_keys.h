// The sysop's hot keys: every key read from the local keyboard is offered here first. Status-bar
// pages, chat, the caller's time, level and flags, the bell, the screen lines, typing a file,
// clearing the screens, the DOS shell, throwing out, hanging up and locking out.
#pragma once

#include <string_view>

#include "io/key_input.h"
#include "pc/pstring.h"

// Key codes of the Alt keys the table answers.
inline constexpr KeyCode kKeyAltC = 174, kKeyAltQ = 144, kKeyAltH = 163, kKeyAltG = 162,
                         kKeyAltT = 148, kKeyAltS = 159, kKeyAltJ = 164, kKeyAltZ = 172,
                         kKeyAltL = 166;
inline constexpr KeyCode kKeyF1 = 187, kKeyF10 = 196, kKeyPgUp = 201, kKeyPgDn = 209, kKeyIns = 210,
                         kKeyDel = 211;

// True when the key was consumed; the wait then starts again and the door never sees it.
// During a chat the key is overwritten with the chat's keys. Alt-Q, Alt-H and Alt-L end the
// program.
bool HandleSysopKey(KeyCode& key);
// 200 Hz for 5 ms on the speaker.
void SysopBeep();
// The prompt in the status bar: the sysop types a name of up to 76 characters at the local
// keyboard (nothing else is watched meanwhile); empty after Esc. The page that was shown
// comes back afterwards.
PStr AskFileName(std::string_view title);
// The chat between the sysop and the caller, until Esc from either side; key holds the last
// key of the chat.
void SysopChat(KeyCode& key);
