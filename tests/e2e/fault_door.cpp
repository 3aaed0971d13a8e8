// A door for the tests of the fault handler: it starts as the logon chooser does, shows a
// line, waits for a key and then faults in its own code, as FAULT_KIND says ("divide" or
// "memory"), or ends normally and faults in an exit procedure of its own ("exit"). Built for
// the tests only; the program a board runs has no such path.
#include <cstdlib>
#include <cstring>

#include "door/door.h"
#include "door/units.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/machine.h"
#include "pc/runtime.h"

namespace {

const char* g_kind = "divide";

// The operands go through volatile variables, so that the compiler can neither fold the
// fault away nor turn it into a trap of its own.
__attribute__((noinline, no_sanitize("undefined"))) int Divide(int a, int b) {
    volatile int dividend = a, divisor = b;
    return dividend / divisor;
}

__attribute__((noinline, no_sanitize("undefined", "address"))) void Store(int* p) {
    volatile int* volatile at = p;
    *at = 1;
}

pc::ExitProcedure g_next_exit;

void FaultingExitProcedure() {
    pc::rt::ExitProc() = g_next_exit;
    Divide(1000, 0);
}

void FaultingDoor() {
    StartUnits();
    DoorStart();
    SendLine("The door is at work.");
    GetKey();
    if (std::strcmp(g_kind, "memory") == 0) Store(nullptr);
    if (std::strcmp(g_kind, "exit") == 0) {
        g_next_exit = pc::rt::ExitProc();
        pc::rt::ExitProc() = FaultingExitProcedure;
        pc::rt::Halt(0);
    }
    SendLine("Result: " + std::to_string(Divide(1000, 0)));
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    if (const char* kind = std::getenv("FAULT_KIND")) g_kind = kind;
    pc::Machine machine(pc::MachineConfig::FromHost(argc, argv, envp));
    return pc::rt::RunProgram(FaultingDoor);
}
