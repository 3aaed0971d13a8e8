// A test host for processes: the host's own, with the faults a board's machine meets put on
// chosen calls. A start the host refuses (a fork without processes or memory left, no
// descriptors), looks at the child that a signal cuts short, a child whose group takes no
// notice of a signal, and a board's signal that comes while the child runs. Every other call,
// and every call once its fault is used up, is the host's.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "pc/clock.h"
#include "pc/host/event_loop.h"
#include "pc/host/processes.h"

namespace testpc {

class FaultProcesses final : public pc::host::Processes {
  public:
    // A signal passed to the child or its group, with the clock's time then.
    struct Sent {
        int who;
        int signo;
        int64_t at_ns;
        bool delivered;
    };

    // What the test set; the machine owns the host, the test keeps this.
    struct Faults {
        // The next start fails at this step with this errno, for this many starts.
        pc::host::ChildStart::Failure start_step = pc::host::ChildStart::kFork;
        int start_error = 0;
        int start_failures = 0;
        // The next looks at the child (and the wait after a kill) come back with EINTR.
        int interrupted_looks = 0;
        // The child's group takes no notice of this signal (0: of none): it is not sent.
        int ignored_signal = 0;
        // A signal that ends the program (SIGTERM as a board sends it) comes once the child
        // has started; 0 for none.
        int ending_signal_after_start = 0;
        // The clock the times of the signals are read from (the machine's), if any.
        pc::Clock* clock = nullptr;

        std::vector<Sent> sent;
        int starts = 0;  // starts asked for, failed or not
        int looks_interrupted = 0;
    };

    explicit FaultProcesses(std::shared_ptr<Faults> faults)
        : host_(pc::host::MakeHostProcesses()), faults_(std::move(faults)) {}

    int Examine(const std::string& path) override { return host_->Examine(path); }
    bool HasDescriptor(int fd) override { return host_->HasDescriptor(fd); }

    pc::host::ChildStart Start(const pc::host::ChildProgram& program, int terminal) override {
        ++faults_->starts;
        if (faults_->start_failures > 0) {
            --faults_->start_failures;
            pc::host::ChildStart refused;
            refused.failed = faults_->start_step;
            refused.error = faults_->start_error;
            return refused;
        }
        pc::host::ChildStart start = host_->Start(program, terminal);
        if (start.pid > 0 && faults_->ending_signal_after_start != 0)
            pc::host::NoteSignal(faults_->ending_signal_after_start);
        return start;
    }

    pc::host::ChildChange Look(int who) override {
        if (Interrupted()) return EintrChange();
        return host_->Look(who);
    }
    pc::host::ChildChange AwaitEnd(int pid) override {
        if (Interrupted()) return EintrChange();
        return host_->AwaitEnd(pid);
    }

    int Signal(int who, int signo) override {
        // Signal 0 asks only whether the group is there, which the host answers.
        const bool ignored = signo != 0 && signo == faults_->ignored_signal;
        if (signo != 0)
            faults_->sent.push_back(
                {who, signo, faults_->clock ? faults_->clock->MonotonicNs() : 0, !ignored});
        return ignored ? 0 : host_->Signal(who, signo);
    }

    void WatchChildren(bool on) override { host_->WatchChildren(on); }
    int ChildWakeFd() override { return host_->ChildWakeFd(); }
    void TakeChildWakeups() override { host_->TakeChildWakeups(); }
    void TakeEndingSignals() override { host_->TakeEndingSignals(); }
    void NoteInterrupt() override { host_->NoteInterrupt(); }

  private:
    bool Interrupted() {
        if (faults_->interrupted_looks <= 0) return false;
        --faults_->interrupted_looks;
        ++faults_->looks_interrupted;
        return true;
    }
    static pc::host::ChildChange EintrChange() {
        pc::host::ChildChange c;
        c.kind = pc::host::ChildChange::kError;
        c.error = EINTR;
        return c;
    }

    std::unique_ptr<pc::host::Processes> host_;
    std::shared_ptr<Faults> faults_;
};

}  // namespace testpc
