#include "door/node_lock.h"

#include <string>

#include "door/board_log.h"
#include "door/command_line.h"
#include "door/drop_file.h"
#include "pc/runtime.h"

namespace {

// Open, denying others everything, until the door ends. The lock is the sharing of the open
// handle, not the file being there: the file stays after the door, and the lock of a door that
// was killed goes with its process, so a stale lock never keeps the node.
pc::rt::TypedFile NodeLock;

bool OpenLock() {
    SetShareMode(false, false);
    pc::rt::Reset(NodeLock, 1);
    return pc::rt::IOResult() == 0;
}

}  // namespace

PStr NodeLockName() {
    return BoardDir + "HRBDOOR.LK" + std::to_string(NodeNumber);
}

void TakeNodeLock() {
    PStr name = NodeLockName();
    pc::rt::Assign(NodeLock, name.view());
    bool saved_checking = pc::rt::IoChecking();
    pc::rt::SetIoChecking(false);
    bool existed = FileExists(name);
    bool locked = existed && OpenLock();
    if (!existed) {
        // Two doors that create it at once both get an empty file; one of them gets the lock.
        pc::rt::Rewrite(NodeLock, 1);
        bool created = pc::rt::IOResult() == 0;
        if (created) pc::rt::Close(NodeLock);
        pc::rt::IOResult();
        if (!created) {
            // A board directory the door may not create files in: it runs unguarded, as it
            // did before it had a lock, and the log says why.
            pc::rt::SetIoChecking(saved_checking);
            const std::string text = "Node " + std::to_string(NodeNumber) +
                                     " is not locked: " + HostName(name.view()) +
                                     " cannot be created.";
            pc::rt::WriteLnOut(text);
            BoardLogUnlessShown(text);
            return;
        }
        locked = OpenLock();
    }
    pc::rt::SetIoChecking(saved_checking);
    if (locked) return;
    const std::string text = "Node " + std::to_string(NodeNumber) + " is in use by another door (" +
                             HostName(name.view()) + " is held), exiting with error level " +
                             std::to_string(kNodeBusyLevel) + ".";
    pc::rt::WriteLnOut(text);
    BoardLogUnlessShown(text);
    pc::rt::Halt(kNodeBusyLevel);
}

// The handle of an earlier start belongs to the machine it was opened on.
void NodeLockInit() {
    NodeLock = {};
}
