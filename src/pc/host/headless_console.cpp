#include <poll.h>

#include "pc/host/console.h"

namespace pc::host {

namespace {

// No terminal: the screen memory is the whole local screen, and tests read it there.
class HeadlessConsole final : public Console {
  public:
    bool IsHeadless() const override { return true; }
    void Present(const Memory&, const Video&) override {}
    void PresentIfDue(const Memory&, const Video&, int64_t) override {}
    void Shutdown(const Memory&, const Video&) override {}
};

}  // namespace

short ConsoleSource::PollEvents() const {
    return POLLIN;
}

std::unique_ptr<Console> MakeHeadlessConsole() {
    return std::make_unique<HeadlessConsole>();
}

}  // namespace pc::host
