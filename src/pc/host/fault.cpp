#include "pc/host/fault.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

namespace pc::host {

namespace {

constexpr int kSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL};

sigjmp_buf g_jump;
volatile sig_atomic_t g_armed = 0;
Fault g_fault;

const void* InstructionOf(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

void OnFault(int signo, siginfo_t* info, void* context) {
    if (!g_armed) {
        // Not the program's own code: the fault is the host's, and the instruction faults
        // again on return, now with the default action.
        signal(signo, SIG_DFL);
        return;
    }
    g_armed = 0;
    g_fault.signal = signo;
    int code = info ? info->si_code : 0;
    if (signo == SIGFPE)
        g_fault.kind = code == FPE_INTDIV || code == FPE_INTOVF ? Fault::kIntegerDivide
                                                                : Fault::kFloatingPoint;
    else if (signo == SIGSEGV || signo == SIGBUS)
        g_fault.kind = Fault::kMemory;
    else
        g_fault.kind = Fault::kOther;
    g_fault.at = InstructionOf(context);
    siglongjmp(g_jump, 1);
}

void Install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    alignas(64) static char stack[64 * 1024];
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = sizeof stack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

struct Disarm {
    ~Disarm() { g_armed = 0; }
};

}  // namespace

std::optional<Fault> RunGuarded(void (*body)()) {
    Install();
    // The signal mask is saved here and restored by the jump: the handler's own signal is
    // blocked while it runs, and must not stay blocked afterwards.
    if (sigsetjmp(g_jump, 1) != 0) return g_fault;
    Disarm disarm;
    g_armed = 1;
    body();
    return std::nullopt;
}

}  // namespace pc::host
