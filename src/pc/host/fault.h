// Hardware faults in the program's own code (an integer divide by zero, a bad memory access,
// an illegal instruction) as the runtime sees them on DOS: a runtime error that ends the
// program through its exit chain, instead of a process killed by a signal with the board's
// files unwritten and its line left dead.
#pragma once

#include <cstdint>
#include <optional>

namespace pc::host {

struct Fault {
    enum Kind { kIntegerDivide, kFloatingPoint, kMemory, kOther };
    Kind kind = kOther;
    int signal = 0;            // SIGFPE, SIGSEGV, SIGBUS, SIGILL
    const void* at = nullptr;  // the faulting instruction, where the host tells it
};

// Runs body with the fault handler armed. A fault inside it abandons body at once (its
// frames are not unwound: nothing in them is destroyed) and is returned; a normal return or
// an exception leaves the handler disarmed. A fault while it is not armed (the exit chain,
// the machine's shutdown) is the host's: the process ends by the signal.
//
// The handler runs on a stack of its own, so a fault of a full stack is caught too.
std::optional<Fault> RunGuarded(void (*body)());

}  // namespace pc::host
