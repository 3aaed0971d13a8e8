// EXEC and 4Dh: children are host processes run through the bundled command interpreter,
// with the standard handles, the environment and the command tail that DOS gives a child.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/host/child_group.h"
#include "pc/keyboard.h"
#include "support/fault_processes.h"
#include "support/test_pc.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes, bool executable = false) {
    std::ofstream(path, std::ios::binary) << bytes;
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A console that records what the child's run did to it and hands the keyboard scripted
// terminal bytes.
class RecordingConsole final : public pc::host::Console {
  public:
    explicit RecordingConsole(std::string* log, std::string* input) : log_(log), input_(input) {}
    bool IsHeadless() const override { return true; }
    void Present(const pc::Memory&, const pc::Video&) override { *log_ += "present "; }
    void PresentIfDue(const pc::Memory&, const pc::Video&, int64_t) override {}
    size_t TakeInput(uint8_t* buf, size_t size) override {
        size_t n = std::min(size, input_->size());
        std::memcpy(buf, input_->data(), n);
        input_->erase(0, n);
        return n;
    }
    void Suspend() override { *log_ += "suspend "; }
    void Resume() override { *log_ += "resume "; }
    void Shutdown(const pc::Memory&, const pc::Video&) override {}

  private:
    std::string* log_;
    std::string* input_;
};

class ExecTest : public ::testing::Test {
  protected:
    void Boot(const std::function<void(pc::MachineConfig&)>& adjust = {}) {
        machine.reset();
        pc::MachineConfig c = testpc::HeadlessConfig();
        // The program lives next to the bundled interpreter.
        c.program_path = fs::path(COMMAND_COM_BIN).parent_path() / "speedgate";
        c.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
        c.console_impl = std::make_unique<RecordingConsole>(&console_log, &terminal_input);
        if (adjust) adjust(c);
        machine = std::make_unique<pc::Machine>(std::move(c));
        scratch = machine->dos().AllocateProgramData(1024);
    }
    void SetUp() override { Boot(); }
    void TearDown() override { machine.reset(); }

    pc::Memory& mem() { return machine->mem(); }
    pc::Registers Int21(uint16_t ax, const std::function<void(pc::Registers&)>& set = {}) {
        pc::Registers r;
        r.ax = ax;
        if (set) set(r);
        machine->Intr(0x21, r);
        return r;
    }
    std::string Env(const std::string& name) {
        uint16_t seg = machine->dos().EnvironmentSegment();
        uint16_t off = 0;
        for (;;) {
            std::string s = mem().ReadAsciiz({seg, off}, 32768);
            if (s.empty()) return {};
            if (s.compare(0, name.size() + 1, name + "=") == 0) return s.substr(name.size() + 1);
            off = uint16_t(off + s.size() + 1);
        }
    }
    // 4B00h with the program's path, the tail and an environment segment (0: the program's).
    pc::Registers Exec(const std::string& program, const std::string& tail, uint16_t env = 0) {
        mem().WriteAsciiz(scratch, program);
        pc::FarPtr t = scratch + 256, block = scratch + 512;
        mem().SetByte(t, uint8_t(tail.size()));
        mem().Write(t + 1, tail.data(), tail.size());
        mem().SetByte(t + 1 + uint16_t(tail.size()), '\r');
        mem().SetWord(block, env);
        mem().SetFar(block + 2, t);
        mem().SetFar(block + 6, {machine->dos().PspSegment(), 0x5C});
        mem().SetFar(block + 10, {machine->dos().PspSegment(), 0x6C});
        return Int21(0x4B00, [&](pc::Registers& r) {
            r.ds = scratch.seg;
            r.dx = scratch.off;
            r.es = block.seg;
            r.bx = block.off;
        });
    }
    // Runs the interpreter with the tail; the child's result as 4Dh gives it.
    uint16_t Interpret(const std::string& tail) {
        pc::Registers r = Exec(Env("COMSPEC"), tail);
        EXPECT_FALSE(r.Carry()) << "EXEC failed with " << r.ax;
        return Int21(0x4D00).ax;
    }
    // Handle h of the door leads to the file while f runs, as a launcher redirects.
    void WithHandleIn(uint16_t h, const std::string& file, const std::function<void()>& f) {
        mem().WriteAsciiz(scratch + 768, file);
        pc::Registers c = Int21(0x3C00, [&](pc::Registers& r) {
            r.ds = scratch.seg;
            r.dx = uint16_t(scratch.off + 768);
        });
        ASSERT_FALSE(c.Carry());
        pc::Registers saved = Int21(0x4500, [&](pc::Registers& r) { r.bx = h; });
        ASSERT_FALSE(saved.Carry());
        ASSERT_FALSE(Int21(0x4600, [&](pc::Registers& r) {
                         r.bx = c.ax;
                         r.cx = h;
                     }).Carry());
        f();
        Int21(0x4600, [&](pc::Registers& r) {
            r.bx = saved.ax;
            r.cx = h;
        });
        Int21(0x3E00, [&](pc::Registers& r) { r.bx = saved.ax; });
        Int21(0x3E00, [&](pc::Registers& r) { r.bx = c.ax; });
    }

    testpc::TempDir tmp;
    std::string console_log, terminal_input;
    std::unique_ptr<pc::Machine> machine;
    pc::FarPtr scratch;
};

TEST_F(ExecTest, ComspecNamesTheBundledInterpreterInDosForm) {
    std::string comspec = Env("COMSPEC");
    EXPECT_EQ(comspec.substr(0, 3), "C:\\");
    EXPECT_EQ(comspec.find('/'), std::string::npos);
    EXPECT_EQ(machine->dos().HostPath(comspec), fs::canonical(COMMAND_COM_BIN).string());
    // A host that names an interpreter in DOS form keeps it; a host path does not count.
    Boot([](pc::MachineConfig& c) { c.environment.push_back("COMSPEC=D:\\DOS\\COMMAND.COM"); });
    EXPECT_EQ(Env("COMSPEC"), "D:\\DOS\\COMMAND.COM");
    Boot([](pc::MachineConfig& c) { c.environment.push_back("COMSPEC=/bin/sh"); });
    EXPECT_EQ(Env("COMSPEC").substr(0, 3), "C:\\");
}

// DOS knows the host's time zone by a TZ in its runtimes' form, a rule that carries its own
// daylight saving; a host child gets the host's own TZ back, or none where the host had none.
TEST_F(ExecTest, TimeZoneInDosFormAndTheHostsForTheChild) {
    struct Case {
        const char* host;  // the host's TZ entry, or nullptr for none
        const char* local_zone;
        const char* dos;    // DOS's TZ entry, or nullptr for none
        const char* child;  // the child's TZ, or "-" for none
    } cases[] = {
        {"TZ=Europe/Berlin", "", "TZ=CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
        {"TZ=:America/New_York", "", "TZ=EST5EDT,M3.2.0,M11.1.0", ":America/New_York"},
        {"TZ=/usr/share/zoneinfo/Asia/Kolkata", "", "TZ=IST-5:30",
         "/usr/share/zoneinfo/Asia/Kolkata"},
        {"TZ=EST5EDT", "", "TZ=EST5EDT", "EST5EDT"},
        {"TZ=<+0545>-5:45", "", "TZ=<+0545>-5:45", "<+0545>-5:45"},
        {"TZ=Nowhere/Land", "", "TZ=Nowhere/Land", "Nowhere/Land"},  // UTC to both
        {"TZ=", "/usr/share/zoneinfo/Europe/Berlin", "TZ=", ""},     // UTC to both
        {nullptr, "/usr/share/zoneinfo/Australia/Sydney", "TZ=AEST-10AEDT,M10.1.0,M4.1.0/3", "-"},
        {nullptr, "/nonexistent", nullptr, "-"},
        {nullptr, "", nullptr, "-"},
    };
    WriteFile("tz.bat", "printf '%s' \"${TZ--}\" > out.txt\n");
    for (const Case& c : cases) {
        Boot([&](pc::MachineConfig& m) {
            if (c.host) m.environment.push_back(c.host);
            m.local_zone = c.local_zone;
        });
        std::string dos;
        uint16_t seg = machine->dos().EnvironmentSegment(), off = 0;
        for (std::string e; !(e = mem().ReadAsciiz({seg, off}, 32768)).empty();
             off = uint16_t(off + e.size() + 1))
            if (e.starts_with("TZ=")) dos = e;
        EXPECT_EQ(dos, c.dos ? c.dos : "") << (c.host ? c.host : c.local_zone);
        EXPECT_EQ(Interpret(" /C tz.bat"), 0);
        EXPECT_EQ(ReadFile("out.txt"), c.child) << (c.host ? c.host : c.local_zone);
    }
}

// The batch file's words arrive as its arguments and its exit code comes back through 4Dh,
// however the interpreter is asked to find it.
TEST_F(ExecTest, BatchFileRunsWithItsArgumentsAndReturnsItsExitCode) {
    WriteFile("x.bat", "printf '%s|' \"$@\" > out.txt\nexit 3\n");
    // The last as a launcher passes a batch file: its full DOS path.
    const std::string tails[] = {" /C x.bat a b", " /c X a b", " /E:1024 /C x.BAT a b", " /Cx a b",
                                 " /c " + machine->dos().CurrentDirectory() + "\\X.BAT a b"};
    std::string expected_log;
    for (const std::string& tail : tails) {
        fs::remove("out.txt");
        EXPECT_EQ(Interpret(tail), 0x0003) << tail;
        EXPECT_EQ(ReadFile("out.txt"), "a|b|") << tail;
        expected_log += "present suspend resume present ";
    }
    EXPECT_EQ(Int21(0x4D00).ax, 0) << "the result is read once";
    EXPECT_EQ(console_log, expected_log);
}

// A batch file from a DOS board: CR LF line ends and a Ctrl-Z at its end, or LF alone. Each
// runs as the same script: the directory it changes to, the file it redirects to, the
// arguments and the exit code are the same, and a message of the shell names the batch file
// and its line.
TEST_F(ExecTest, BatchFileRunsWithDosOrHostLineEnds) {
    fs::create_directory("sub");
    const std::string lines[] = {"cd sub", "printf '%s|' \"$@\" > out.txt", "nothere 2>>../err.txt",
                                 "exit 4"};
    const struct {
        const char* name;
        const char* end;
        const char* tail;
    } cases[] = {
        {"lf", "\n", ""},
        {"crlf", "\r\n", ""},
        {"crlf-ctrlz", "\r\n", "\x1a"},
        {"ctrlz-then-junk", "\r\n",
         "\x1a"
         "echo after > ../after.txt\r\n"},
        {"no-last-end", "\r\n", "\r"},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const std::string& l : lines) text += l + c.end;
        if (std::strcmp(c.name, "no-last-end") == 0) text.resize(text.size() - 2);
        text += c.tail;
        WriteFile("x.bat", text);
        fs::remove("sub/out.txt");
        fs::remove("err.txt");
        EXPECT_EQ(Interpret(" /C x.bat a b"), 0x0004) << c.name;
        EXPECT_EQ(ReadFile("sub/out.txt"), "a|b|") << c.name;
        std::string err = ReadFile("err.txt");
        EXPECT_NE(err.find("x.bat: 3: "), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.find('\r'), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists("after.txt")) << c.name;
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator("sub")) made.push_back(e.path().filename());
        EXPECT_EQ(made, std::vector<std::string>{"out.txt"}) << c.name;
    }
    // One too long for an argument runs the same way.
    std::string big = "cd sub\r\n";
    for (int i = 0; i < 4000; ++i)
        big += ": padding the batch file out past an argument's room\r\n";
    big += "printf '%s|' \"$@\" > out.txt\r\nexit 5\r\n\x1a";
    WriteFile("x.bat", big);
    fs::remove("sub/out.txt");
    EXPECT_EQ(Interpret(" /C x.bat c"), 0x0005);
    EXPECT_EQ(ReadFile("sub/out.txt"), "c|");
}

TEST_F(ExecTest, BatchFileFoundAlongPath) {
    fs::create_directory("bin");
    WriteFile("bin/Tool.BAT", "exit 7\n");
    Boot([&](pc::MachineConfig& c) { c.environment = {"PATH=/usr/bin:" + tmp.path() + "/bin"}; });
    EXPECT_EQ(Interpret(" /C tool"), 0x0007);
}

TEST_F(ExecTest, ChildWritesToTheFileBehindHandleOne) {
    WriteFile("say.bat", "echo \"$1\"\n");
    WithHandleIn(1, "OUT.TXT", [&] { EXPECT_EQ(Interpret(" /C say.bat hello"), 0); });
    EXPECT_EQ(ReadFile("OUT.TXT"), "hello\n");
}

TEST_F(ExecTest, InterpreterReportsAMissingCommand) {
    WithHandleIn(2, "ERR.TXT", [&] { EXPECT_EQ(Interpret(" /C nothere.bat a"), 1); });
    EXPECT_EQ(ReadFile("ERR.TXT"), "Bad command or file name\n");
}

// Shell syntax in the tail stays text: the words are arguments, never a command line.
TEST_F(ExecTest, TailTextIsNeverRunByAShell) {
    WriteFile("x.bat", "printf '%s|' \"$@\" > out.txt\n");
    for (const char* tail : {" /C x.bat ; touch pwned", " /C x.bat a;touch${IFS}pwned",
                             " /C x.bat $(touch pwned) `touch pwned`", " /C touch;x pwned"}) {
        fs::remove("out.txt");
        Interpret(tail);
        EXPECT_FALSE(fs::exists("pwned")) << tail;
    }
    Interpret(" /C x.bat ; touch pwned");
    EXPECT_EQ(ReadFile("out.txt"), ";|touch|pwned|");
}

TEST_F(ExecTest, KilledChildIsReportedWithItsSignal) {
    WriteFile("term.bat", "kill -TERM $$\nexit 0\n");
    WriteFile("intr.bat", "kill -INT $$\nexit 0\n");
    EXPECT_EQ(Interpret(" /C term.bat"), 0x0800 | SIGTERM);
    // A child that Ctrl-C ended ends the door too, at its next call, with 130.
    pc::Registers r = Exec(Env("COMSPEC"), " /C intr.bat");
    EXPECT_FALSE(r.Carry());
    EXPECT_EQ(machine->dos().TakeChildResult(), 0x0800 | SIGINT);
    EXPECT_EQ(testpc::HaltCode([&] { Int21(0x4D00); }), 128 + SIGINT);
}

volatile sig_atomic_t g_door_signal = 0;
void NoteDoorSignal(int signo) {
    g_door_signal = signo;
}

// As under a shell, the child runs in a process group of its own, so that the terminal's
// Ctrl-C and Ctrl-\ belong to it while it runs; a signal sent to the door is the door's own,
// taken by its own handlers all along.
TEST_F(ExecTest, ChildRunsInAGroupOfItsOwnAndTheDoorKeepsItsSignals) {
    struct sigaction mine {
    }, before_int{}, before_quit{};
    mine.sa_handler = NoteDoorSignal;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGINT, &mine, &before_int);
    sigaction(SIGQUIT, &mine, &before_quit);
    g_door_signal = 0;
    // The batch file's pid and process group (the fifth field of its stat).
    WriteFile("x.bat", "cut -d' ' -f1,5 /proc/$$/stat > group.txt\nkill -QUIT $PPID\nexit 4\n");
    EXPECT_EQ(Interpret(" /C x.bat"), 4);
    EXPECT_EQ(g_door_signal, SIGQUIT);
    std::istringstream group(ReadFile("group.txt"));
    pid_t pid = 0, pgrp = 0;
    group >> pid >> pgrp;
    EXPECT_EQ(pgrp, pid) << "the batch file leads a group of its own";
    EXPECT_NE(pgrp, getpgrp());
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, NoteDoorSignal);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, NoteDoorSignal);
    sigaction(SIGINT, &before_int, nullptr);
    sigaction(SIGQUIT, &before_quit, nullptr);
}

TEST_F(ExecTest, ProgramsThatCannotRun) {
    WriteFile("plain.com", "\xB4\x4C\xCD\x21");  // a DOS program: not a host executable
    WriteFile("ran.com", "MZ\x90\x00", true);
    struct Case {
        const char* path;
        uint16_t error;
    } cases[] = {
        {"NOTHERE.COM", 2},
        {"C:\\no\\such\\dir\\X.EXE", 3},
        {"plain.com", 5},
        {"ran.com", 11},
    };
    for (const Case& c : cases) {
        pc::Registers r = Exec(c.path, "");
        EXPECT_TRUE(r.Carry()) << c.path;
        EXPECT_EQ(r.ax, c.error) << c.path;
    }
    EXPECT_EQ(console_log, "") << "the terminal is not given away for nothing";
}

// The environment block given, in host form, and the exact tail for a child built on the PC.
TEST_F(ExecTest, ChildGetsTheEnvironmentBlockInHostForm) {
    const char block[] = "FOO=bar\0PATH=/usr/bin;/bin\0\0";
    pc::FarPtr env = machine->dos().AllocateProgramData(64);
    mem().Write(env, block, sizeof block);
    WriteFile("env.bat", "printf '%s\\n' \"$FOO\" \"$PATH\" \"$PC_COMMAND_TAIL\" > out.txt\n");
    ASSERT_FALSE(Exec(Env("COMSPEC"), "  /C env.bat  x ", env.seg).Carry());
    EXPECT_EQ(ReadFile("out.txt"), "bar\n/usr/bin:/bin\n  /C env.bat  x \n");
}

TEST_F(ExecTest, CallersLineStaysOpenForTheChild) {
    int line[2];
    ASSERT_EQ(pipe2(line, O_CLOEXEC), 0);
    Boot([&](pc::MachineConfig& c) { c.com[2] = "fd:" + std::to_string(line[1]); });
    WriteFile("line.bat", "printf 'to the caller' > /proc/self/fd/${PC_COM2#fd:}\n");
    EXPECT_EQ(Interpret(" /C line.bat"), 0);
    char buf[64] = {};
    EXPECT_EQ(read(line[0], buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "to the caller");
    close(line[0]);
    close(line[1]);
}

// Half a key sequence read before the child is not finished by what comes after it.
TEST_F(ExecTest, KeyDecoderStartsAfreshAfterTheChild) {
    WriteFile("x.bat", "exit 0\n");
    terminal_input = "\x1b[";
    machine->Look();
    EXPECT_EQ(Interpret(" /C x.bat"), 0);
    terminal_input = "A";
    machine->Look();
    machine->keyboard().Offer();
    std::optional<uint16_t> key = machine->keyboard().Take();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key & 0xFF, 'A');
}

// The terminal's own mode while the child has it, raw mode again afterwards and the whole
// screen drawn anew.
TEST(ExecConsole, TerminalIsHandedToTheChildAndTakenBack) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    auto drain = [&] {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    };
    auto canonical = [&] {
        termios t{};
        tcgetattr(slave, &t);
        return (t.c_lflag & ICANON) != 0;
    };
    ASSERT_TRUE(canonical());
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.console_impl = pc::host::MakeTtyConsole(dup(slave));
    pc::Machine m(std::move(c));
    m.console().Present(m.mem(), m.video());
    EXPECT_FALSE(canonical());
    drain();
    m.console().Suspend();
    EXPECT_TRUE(canonical());
    EXPECT_NE(drain().find("\x1b[?25h"), std::string::npos);
    m.console().Present(m.mem(), m.video());
    EXPECT_EQ(drain(), "") << "nothing is drawn over the child";
    m.console().Resume();
    EXPECT_FALSE(canonical());
    m.console().Present(m.mem(), m.video());
    EXPECT_NE(drain().find("\x1b[2J"), std::string::npos);
    close(slave);
    close(master);
}

// EXEC on a host whose processes fail as a board's machine can: through the host's own
// processes with the faults put on chosen calls.
class ExecFaultTest : public ExecTest {
  protected:
    void SetUp() override {
        faults->clock = nullptr;
        Boot([&](pc::MachineConfig& c) {
            c.processes_impl = std::make_unique<testpc::FaultProcesses>(faults);
        });
        faults->clock = &machine->clock();
        console_log.clear();
    }
    std::shared_ptr<testpc::FaultProcesses::Faults> faults =
        std::make_shared<testpc::FaultProcesses::Faults>();
};

// A start the host refuses: EXEC fails with DOS's error for it and no child runs; the screen
// is the program's again, and the next EXEC runs.
TEST_F(ExecFaultTest, AStartTheHostRefuses) {
    WriteFile("ran.bat", ": > ran\nexit 5\n");
    const struct {
        pc::host::ChildStart::Failure step;
        int error;
        uint16_t dos;
    } cases[] = {{pc::host::ChildStart::kFork, EAGAIN, 8},
                 {pc::host::ChildStart::kFork, ENOMEM, 8},
                 {pc::host::ChildStart::kDescriptors, EMFILE, 4}};
    for (const auto& c : cases) {
        const std::string what = std::string(strerror(c.error));
        faults->start_step = c.step;
        faults->start_error = c.error;
        faults->start_failures = 1;
        console_log.clear();
        pc::Registers r = Exec(Env("COMSPEC"), " /C ran.bat");
        EXPECT_TRUE(r.Carry()) << what;
        EXPECT_EQ(r.ax, c.dos) << what;
        EXPECT_FALSE(fs::exists("ran")) << what;
        EXPECT_EQ(console_log, "present suspend resume present ") << what;
        EXPECT_EQ(Interpret(" /C ran.bat"), 5) << what;
        EXPECT_TRUE(fs::remove("ran")) << what;
    }
}

// Looks at the child that a signal cuts short are made again: its end is not lost.
TEST_F(ExecFaultTest, ALookASignalCutShortIsMadeAgain) {
    WriteFile("seven.bat", "exit 7\n");
    faults->interrupted_looks = 5;
    EXPECT_EQ(Interpret(" /C seven.bat"), 7);
    EXPECT_EQ(faults->looks_interrupted, 5);
}

// A board's SIGTERM while the child runs goes to the child's group. A group that takes no
// notice of it has five seconds of the PC's clock, then SIGKILL; the program ends through its
// exit chain with 143 at its next call. On the manual clock the five seconds take none.
TEST_F(ExecFaultTest, AGroupThatIgnoresTheEndingSignalIsKilledAfterItsGrace) {
    WriteFile("long.bat", "sleep 300\n");
    faults->ignored_signal = SIGTERM;
    faults->ending_signal_after_start = SIGTERM;
    faults->interrupted_looks = 3;
    const int64_t before = machine->clock().MonotonicNs();
    const auto real_before = std::chrono::steady_clock::now();
    pc::Registers r = Exec(Env("COMSPEC"), " /C long.bat");
    const double real_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    EXPECT_FALSE(r.Carry());
    EXPECT_EQ(machine->dos().TakeChildResult(), 0x0800 | SIGKILL);
    EXPECT_EQ(console_log, "present suspend resume present ");
    ASSERT_GE(faults->sent.size(), 3u);
    const auto& term = faults->sent.front();
    EXPECT_EQ(term.signo, SIGTERM);
    EXPECT_FALSE(term.delivered);
    EXPECT_LT(term.who, 0) << "to the child's whole group";
    EXPECT_EQ(faults->sent[1].signo, SIGCONT);
    const auto& kill = faults->sent.back();
    EXPECT_EQ(kill.signo, SIGKILL);
    EXPECT_EQ(kill.who, term.who);
    EXPECT_EQ(kill.at_ns - term.at_ns, pc::host::ChildGroup::kGraceNs);
    EXPECT_GE(machine->clock().MonotonicNs() - before, pc::host::ChildGroup::kGraceNs);
    EXPECT_LT(real_s, 4.0) << "the grace is the PC's clock's, not the host's";
    EXPECT_EQ(testpc::HaltCode([&] { Int21(0x4D00); }), 128 + SIGTERM);
}

}  // namespace

namespace {

class CommandInterpreter : public ExecTest {};

TEST_F(CommandInterpreter, ProgramsRunWithTheirWordsAsArguments) {
    WithHandleIn(1, "OUT.TXT", [&] { EXPECT_EQ(Interpret(" /C printf %s| a;b $HOME"), 0); });
    EXPECT_EQ(ReadFile("OUT.TXT"), "a;b|$HOME|");
}

TEST_F(CommandInterpreter, NoCommandStartsTheShell) {
    WriteFile("shell.sh", "#!/bin/sh\necho \"$#\" > shell.txt\nexit 5\n", true);
    Boot([&](pc::MachineConfig& c) {
        c.environment.push_back("SHELL=" + tmp.path() + "/shell.sh");
    });
    EXPECT_EQ(Interpret(""), 5);
    EXPECT_EQ(ReadFile("shell.txt"), "0\n");
    EXPECT_EQ(Interpret(" /E:2048"), 5);
    EXPECT_EQ(Interpret(" /C"), 0) << "an empty command does nothing";
}

// Started from a host shell, without the door's exact tail, its arguments are the tail.
TEST_F(CommandInterpreter, ArgumentsFromTheHost) {
    WriteFile("x.bat", "printf '%s|' \"$@\" > out.txt\nexit 2\n");
    pid_t pid = fork();
    if (pid == 0) {
        const char* argv[] = {COMMAND_COM_BIN, "/c", "x", "a", "b", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        execve(COMMAND_COM_BIN, const_cast<char**>(argv), const_cast<char**>(envp));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadFile("out.txt"), "a|b|");
}

}  // namespace
