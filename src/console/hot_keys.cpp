#include "console/hot_keys.h"

bool HandleSysopKey(KeyCode& key) {
    // The table of hot keys (status-bar pages, chat, time and level changes, shell, hang-up,
    // lockout) joins here with the sysop-console unit; until then every key goes to the door.
    (void)key;
    return false;
}
