#include "comm/port.h"

#include <gtest/gtest.h>

#include <vector>

#include "door/door.h"
#include "door/units.h"
#include "pc/host/memory_line.h"
#include "pc/runtime.h"
#include "support/door_fixture.h"

namespace {

class PortLayerTest : public testpc::DoorFixture {
  protected:
    void SetUp() override { Boot(); }
};

TEST_F(PortLayerTest, UnboundOperationsSayNotProvided) {
    PortLayerInit();  // the table as it is before any driver binds itself
    PortHandle h = nullptr;
    PortOpen(h, 0, 5000, 5000);
    EXPECT_EQ(PortStatus, 8905);
    EXPECT_EQ(h, nullptr);
    PortStatus = 0;
    EXPECT_FALSE(PortCharReady(h));
    EXPECT_EQ(PortStatus, 8905);
    PortStatus = 0;
    EXPECT_EQ(PortModemStatus(h), 0);
    EXPECT_EQ(PortStatus, 8905);
    PortReportError(h, 12923);  // no driver's report yet: the code is kept as it is
    EXPECT_EQ(PortStatus, 12923);
    EXPECT_EQ(PortStatus % 10000, 2923);
}

TEST_F(PortLayerTest, ReportsThroughTheErrorProcedure) {
    PortRecord rec;
    rec.ErrorProc = PortNoErrorProc;
    PortReportErrorCommon(&rec, 12922);
    EXPECT_EQ(PortStatus, 12922);
    static std::vector<uint16_t> seen;
    seen.clear();
    rec.ErrorProc = [](void* data, uint16_t& code) {
        seen.push_back(code);
        if (data) code = 12924;
    };
    rec.ErrorData = &rec;
    rec.ReportBaseOnly = true;
    PortReportErrorCommon(&rec, 12921);
    EXPECT_EQ(seen, std::vector<uint16_t>{12921});
    EXPECT_EQ(PortStatus, 2924);  // changed by the procedure, then cut to its base code
}

TEST_F(PortLayerTest, RegistrySlots) {
    static PortRecord ports[kRegistrySlots + 1];
    EXPECT_EQ(FreeUartSlot(), 1);
    EXPECT_EQ(FreeFossilSlot(), 9);
    for (int slot = 1; slot <= kUartSlots; ++slot) PortRegistry[slot] = &ports[slot];
    EXPECT_EQ(FreeUartSlot(), 0);  // the ninth UART port: slots 9..36 do not help
    EXPECT_EQ(FreeFossilSlot(), 9);
    PortRegistry[3] = nullptr;
    EXPECT_EQ(FreeUartSlot(), 3);
    for (int slot = kUartSlots + 1; slot <= kRegistrySlots; ++slot)
        PortRegistry[slot] = &ports[slot];
    EXPECT_EQ(FreeFossilSlot(), 0);
    for (PortHandle& h : PortRegistry) h = nullptr;
}

TEST_F(PortLayerTest, Options) {
    PortRecord rec;
    rec.Options = 0x0077;
    PortSetOptions(&rec, 0x1008);
    EXPECT_EQ(rec.Options, 0x007F);  // the driver's own bit is not changed
    rec.Options |= 0x1000;
    PortClearOptions(&rec, 0x1020);
    EXPECT_EQ(rec.Options, 0x105F);
    EXPECT_TRUE(PortHasOptions(&rec, 0));
    EXPECT_TRUE(PortHasOptions(&rec, 0x0003));
    EXPECT_FALSE(PortHasOptions(&rec, 0x0021));
}

TEST_F(PortLayerTest, ClosingEveryPortAtTheEnd) {
    static std::vector<int> closed;
    closed.clear();
    static PortRecord a, b;
    a.RegistrySlot = 2;
    b.RegistrySlot = 9;
    auto close = [](PortHandle& h) {
        closed.push_back(h->RegistrySlot);
        h = nullptr;  // the slot itself is the handle variable
    };
    a.CloseProc = b.CloseProc = close;
    PortRegistry[2] = &a;
    PortRegistry[9] = &b;
    pc::rt::RunExitChain();
    EXPECT_EQ(closed, (std::vector<int>{2, 9}));
    EXPECT_EQ(PortRegistry[2], nullptr);
    EXPECT_EQ(PortRegistry[9], nullptr);
}

TEST_F(PortLayerTest, Ps2Detection) {
    pc::Machine& m = pc::M();
    EXPECT_FALSE(IsPs2Machine());  // an AT without the configuration call
    static uint8_t model, submodel;
    pc::FarPtr table{0xF000, 0xE6F5};
    m.cpu().SetVector(0x15, m.cpu().AddHandler([table](pc::Registers& r) {
        if (r.ax != 0xC000) return;
        pc::M().mem().SetWord(table, 8);
        pc::M().mem().SetByte(table + 2, model);
        pc::M().mem().SetByte(table + 3, submodel);
        r.es = table.seg;
        r.bx = table.off;
        r.SetCarry(false);
    }));
    const struct {
        uint8_t model, submodel;
        bool ps2;
    } cases[] = {{0xF8, 0x00, true},  {0xFA, 0x00, true},  {0xFC, 0x04, true},
                 {0xFC, 0x01, false}, {0xF8, 0x80, false}, {0xFC, 0x00, false}};
    for (const auto& c : cases) {
        model = c.model;
        submodel = c.submodel;
        EXPECT_EQ(IsPs2Machine(), c.ps2) << std::hex << int(c.model) << " " << int(c.submodel);
    }
    m.mem().SetByte(pc::kModelByte, 0xFE);  // an XT never is
    model = 0xF8;
    EXPECT_FALSE(IsPs2Machine());
}

// A remote start that cannot reach its caller ends at once: no UART answers at COM1's
// address when nothing is wired to it, the drop file asks for the FOSSIL driver where no
// FOSSIL is resident or where it does not serve the port, or the line has no carrier.
TEST_F(PortLayerTest, RemoteStartsThatCannotReachTheCaller) {
    const struct {
        const char* what;
        uint8_t port_type;
        bool fossil;
        uint8_t com;
        bool wired, carrier;
        int level;
        const char* message;
    } cases[] = {
        {"nothing on COM1", 0, false, 1, false, true, 8906 & 0xFF, "Failed to open port..."},
        {"no FOSSIL", 3, false, 1, true, true, 2950 & 0xFF, "Failed to open port..."},
        {"the FOSSIL without COM2", 3, true, 2, true, true, 2950 & 0xFF, "Failed to open port..."},
        {"no carrier", 0, false, 1, true, false, 99, "No carrier..."},
        {"no carrier on the FOSSIL", 3, true, 1, true, false, 99, "No carrier..."},
    };
    for (const auto& c : cases) {
        SessionInfo s = testpc::SampleSession();
        s.SetLocalFlag(false);
        s.SetPortType(c.port_type);
        s.SetComPort(c.com);
        WriteBoard(s, testpc::SampleConfig());
        machine_.reset();
        pc::MachineConfig config = testpc::HeadlessConfig();
        config.fossil = c.fossil;
        pc::host::MemoryLinePair pair = pc::host::MakeMemoryLinePair();
        pair.peer.SetCarrier(c.carrier);
        if (c.wired) config.com_lines[1] = std::move(pair.line);
        machine_ = std::make_unique<pc::Machine>(std::move(config));
        StartUnits();
        int level = testpc::HaltCode([] { DoorStart(); });
        pc::rt::RunExitChain();  // as the end of the program: what was opened is closed
        EXPECT_EQ(level, c.level) << c.what;
        EXPECT_EQ(testpc::Row(2), c.message) << c.what;
        EXPECT_EQ(testpc::Row(3), "Error code: " + std::to_string(c.level)) << c.what;
    }
}

}  // namespace
