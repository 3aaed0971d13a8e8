// The logon chooser on a host whose files fail as FAULT_FILES says, for the end-to-end tests
// of a board's faults: entries "CALL NAME ERROR" or "CALL NAME ERROR TIMES" separated by ";",
// CALL one of open, read, write, reserve, truncate, lock, flock; NAME the file's name; ERROR
// ENOSPC, EDQUOT, EACCES, EAGAIN, EINTR or EIO; TIMES how many calls fail (every one when left
// out). Built for the tests only; the program a board runs has no such path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "chooser/chooser.h"
#include "pc/machine.h"
#include "pc/runtime.h"
#include "support/fault_files.h"

namespace {

using Call = testpc::FaultFiles::Call;

bool Plan(testpc::FaultFiles& files, const std::string& entry) {
    static const std::pair<const char*, Call> kCalls[] = {
        {"open", Call::kOpen},       {"read", Call::kRead},         {"write", Call::kWrite},
        {"reserve", Call::kReserve}, {"truncate", Call::kTruncate}, {"lock", Call::kLockRange},
        {"flock", Call::kLockWhole},
    };
    static const std::pair<const char*, int> kErrors[] = {
        {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES},
        {"EAGAIN", EAGAIN}, {"EINTR", EINTR},   {"EIO", EIO},
    };
    std::istringstream in(entry);
    std::string call, name, error;
    int times = testpc::FaultFiles::kForever;
    if (!(in >> call >> name >> error)) return false;
    in >> times;
    for (auto [c, kind] : kCalls)
        if (call == c)
            for (auto [e, number] : kErrors)
                if (error == e) {
                    files.Fail(kind, name, number, times);
                    return true;
                }
    return false;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    pc::MachineConfig config =
        pc::MachineConfig::FromHost(argc, argv, envp, {"drop", "drop-format"});
    auto files = std::make_unique<testpc::FaultFiles>();
    if (const char* plan = std::getenv("FAULT_FILES")) {
        std::istringstream in(plan);
        for (std::string entry; std::getline(in, entry, ';');) {
            if (entry.find_first_not_of(' ') == std::string::npos) continue;
            if (!Plan(*files, entry)) {
                std::fprintf(stderr, "FAULT_FILES: not a fault: %s\n", entry.c_str());
                return 2;
            }
        }
    }
    config.files_impl = std::move(files);
    pc::Machine machine(std::move(config));
    return pc::rt::RunProgram(ChooserMain);
}
