// The transfer window as the sysop's screen shows it, and the send-file command with a real
// receiver behind the caller's port.
#include "transfer/send_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "comm/port_ops.h"
#include "console/status_bar.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/units.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/crt.h"
#include "pc/host/console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "support/door_fixture.h"
#include "support/test_pc.h"
#include "transfer/port_on_socket.h"
#include "transfer/rz_peer.h"

namespace {

std::string Cp437(std::string_view s) {
    std::string out;
    for (char c : s) out += pc::host::Cp437ToUtf8(uint8_t(c));
    return out;
}

class TransferWindowTest : public PortOnSocket {
  protected:
    // The window's own cases run on the manual clock; a session with a real receiver runs on
    // the host's, as the receiver's own waits do (on the manual clock the door's waits for
    // its answers pass at once, and it may end before the receiver has said its last).
    virtual bool OnTheHostsClock() const { return false; }
    void SetUp() override {
        pc::MachineConfig config = testpc::HeadlessConfig();
        if (OnTheHostsClock()) config.clock.reset();
        ASSERT_NO_FATAL_FAILURE(OpenPort(std::move(config)));
        port_->Baud = 19200;
        ZmodemCreate(z_, port_, 0);
        ASSERT_EQ(PortStatus, 0);
    }
    void TearDown() override {
        if (z_) ZmodemDestroy(z_);
        ClosePort();
    }
    std::array<uint8_t, 4000> Screen() {
        std::array<uint8_t, 4000> s{};
        machine_->mem().Read({0xB800, 0}, s.data(), s.size());
        return s;
    }
    ZmodemHandle z_ = nullptr;
};

class TransferWindowToRzTest : public TransferWindowTest {
  protected:
    bool OnTheHostsClock() const override { return true; }
};

TEST_F(TransferWindowTest, FormatMinSec) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "  0:00"}, {59, "  0:59"}, {435, "  7:15"}, {3600, " 60:00"}};
    for (auto [secs, text] : cases) EXPECT_EQ(FormatMinSec(secs), text) << secs;
}

// The frame below the status bar, the values in their places, the bar after a step back,
// and the screen and cursor exactly as they were afterwards.
TEST_F(TransferWindowTest, DrawsUpdatesAndRestores) {
    pc::Crt& crt = pc::TheCrt();
    crt.Write("the caller's screen");
    BarDraw("line one", "line two");
    crt.GotoXY(7, 5);
    crt.SetTextAttr(0x1E);
    auto before = Screen();
    TransferTitle = "DownLoading";
    ProtocolHandle h = AsProtocol(z_);
    TransferWindow(h, true, false);
    // Row 1 of the window is row 3 of the screen, under the bar.
    EXPECT_EQ(testpc::Row(3), Cp437(" " + std::string(64, '\xc4') + "[DownLoading]-"));
    EXPECT_EQ(testpc::Row(4), " FileName-:");
    EXPECT_EQ(testpc::Row(12),
              Cp437(" " + std::string(15, '\xc4') +
                    "[ZEPHOR V2.67 Internal Z-Modem Transfer Window ]" + std::string(16, '\xc4')));
    EXPECT_EQ(testpc::AttrAt(18, 12) & 0x0F, BarHighlightColour & 0x0F);  // "ZEPHOR"
    EXPECT_EQ(testpc::AttrAt(2, 12) & 0x0F, BarTextColour & 0x0F);

    TransferRecord& t = **h;
    t.fileName = "C:\\FILES\\DEMO1234.ZIP";
    t.fileSize = 20000;
    t.bytesTransferred = 10000;
    t.elapsedTicks = 91;  // 5 s
    TransferWindow(h, false, false);
    std::string row2 = testpc::Row(4);
    EXPECT_EQ(row2, " FileName-: DEMO1234.ZIP");  // ends at column 24
    // 10000 of 20000 bytes in 5 s at 19200 bps: 2000 characters a second, 104 % of 1920.
    EXPECT_EQ(testpc::Row(6), Cp437(" Estimated-Time\xc4:  0:10 FileSize\xc4\xc4--:   20000 Bytes  "
                                    " TroughPut\xc4\xc4--: 2000 CPS"));
    EXPECT_EQ(
        testpc::Row(7),
        Cp437(" Elapsed-Time\xc4--:  0:05 Transferred-:   10000 Bytes   Efficiency\xc4--:  104 %"));
    EXPECT_EQ(
        testpc::Row(8),
        Cp437(" Remaining-Time-:  0:05 Remaining\xc4--:   10000 Bytes   Total-Errors-:    0 #"));
    EXPECT_EQ(testpc::CharAt(4, 10), 0xDB);
    EXPECT_EQ(testpc::CharAt(4 + 36, 10), 0xDB);
    EXPECT_EQ(testpc::CharAt(4 + 37, 10), 0xB1);
    // Back to an earlier position: the bar starts again from the new fraction.
    t.bytesTransferred = 2000;
    TransferWindow(h, false, false);
    EXPECT_EQ(testpc::CharAt(4 + 7, 10), 0xB1);
    EXPECT_EQ(testpc::CharAt(4 + 6, 10), 0xDB);

    TransferWindow(h, false, true);
    EXPECT_TRUE(Screen() == before);
    EXPECT_EQ(crt.WhereX(), 7);
    EXPECT_EQ(crt.WhereY(), 5);
    EXPECT_EQ(crt.TextAttr(), 0x1E);
}

// The command: the window's session with rz at the caller's end, the screen put back, and
// false in local mode.
TEST_F(TransferWindowToRzTest, SendFileToRz) {
    testpc::TempDir dir;
    std::string recv = dir.path() + "/recv";
    std::filesystem::create_directories(recv);
    std::string bytes = rzpeer::RandomBytes(60000, 3);
    testpc::WriteFile(dir.path() + "/demo.zip", bytes.data(), bytes.size());
    EXPECT_FALSE(SendFile("demo.zip"));  // local mode
    LocalMode = false;
    CallerPort = port_;
    auto before = Screen();
    pid_t rz = rzpeer::StartRz(recv, sv_[0], {});
    EXPECT_TRUE(SendFile(dir.path() + "/*.zip"));
    EXPECT_EQ(rzpeer::WaitRz(rz, GiveTimeSlice), 0);
    EXPECT_TRUE(Screen() == before);
    EXPECT_TRUE(testpc::ReadFile(recv + "/demo.zip") == bytes);
    EXPECT_EQ(CurrentSender, nullptr);
    EXPECT_EQ(port_->AbortCheck, PortNoAbort);
    CallerPort = nullptr;
    LocalMode = true;
}

// A caller who hangs up in the middle ends the session at once when the door watches the
// carrier; the door's own carrier check then ends the door.
TEST_F(TransferWindowToRzTest, HangUpEndsTheSession) {
    testpc::TempDir dir;
    std::string bytes = rzpeer::RandomBytes(3 << 20, 4);
    testpc::WriteFile(dir.path() + "/big.zip", bytes.data(), bytes.size());
    LocalMode = false;
    CallerPort = port_;
    CarrierChecking = true;
    PortSetDTR(port_, true);
    PortSetRTS(port_, true);
    std::string recv = dir.path() + "/recv";
    std::filesystem::create_directories(recv);
    pid_t rz = rzpeer::StartRz(recv, sv_[0], {});
    close(sv_[0]);
    sv_[0] = -1;
    // The receiver goes away once the data has started.
    std::thread killer([rz, recv] {
        for (int i = 0; i < 2000 && !std::filesystem::exists(recv + "/big.zip"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(rz, SIGKILL);
    });
    EXPECT_FALSE(SendFile(dir.path() + "/big.zip"));
    EXPECT_EQ(PortStatus, transfer_status::kAborted);
    killer.join();
    waitpid(rz, nullptr, 0);
    CallerPort = nullptr;
    LocalMode = true;
}

// A send that outlasts the caller's inactivity limit (no receiver: eleven minutes of ZRQINIT)
// does not time the caller out when the wait that the sysop's Alt-Z came from goes on: the
// key reaches the door, with no warning and no hang-up.
TEST_F(TransferWindowTest, ALongSendIsTheCallersActivity) {
    testpc::TempDir dir;
    testpc::WriteFile(dir.path() + "/demo.zip", "data", 4);
    LocalMode = false;
    CallerPort = port_;
    TimeLimitActive = false;
    auto& clock = static_cast<pc::ManualClock&>(machine_->clock());
    clock.SetIdleStepTicks(18);
    pc::Keyboard& keys = machine_->keyboard();
    keys.Pause(100'000'000'000);  // the caller has been quiet for 100 s already
    keys.Press(0x2C00);           // Alt-Z
    keys.Type(dir.path() + "/demo.zip\r");
    int level = -1;
    KeyCode key = 0;
    level = testpc::HaltCode([&] { key = WaitKey(); });
    EXPECT_EQ(level, -1) << "the door ended";
    EXPECT_EQ(key, 172);
    EXPECT_EQ(PortStatus, transfer_status::kNoReceiver);
    EXPECT_FALSE(InactivityWarned);
    CallerPort = nullptr;
    LocalMode = true;
}

}  // namespace
