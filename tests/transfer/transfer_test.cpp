// The transfer framework on a fresh PC: the read-ahead, the mask search, the file CRC, the
// getters and the formats of a file's information.
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "comm/port_ops.h"
#include "comm/utility.h"
#include "door/units.h"
#include "pc/machine.h"
#include "support/door_fixture.h"
#include "support/test_pc.h"
#include "transfer/port_on_socket.h"

namespace {

class Framework : public PortOnSocket {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenPort(testpc::HeadlessConfig()));
        TransferCreate(t_, port_, 0);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override {
        CloseSent(&t_);
        TransferDestroy(t_);
        ClosePort();
    }
    std::string File(const std::string& name, size_t n) {
        std::string bytes = std::string(n, '\0');
        for (size_t i = 0; i < n; ++i) bytes[i] = char(i * 31 + i / 256);
        testpc::WriteFile(dir_.path() + "/" + name, bytes.data(), n);
        return bytes;
    }
    // A read of length bytes at pos: what came, and whether it ends the file.
    std::pair<std::string, bool> ReadAt(uint32_t pos, uint16_t length) {
        t_->filePos = pos;
        std::string buf(length, '\0');
        bool end = ReadForSend(&t_, reinterpret_cast<uint8_t*>(buf.data()), length);
        buf.resize(length);
        return {buf, end};
    }

    testpc::TempDir dir_;
    TransferRecord* t_ = nullptr;
};

TEST(TransferFormats, OctalAndUnixTime) {
    EXPECT_EQ(OctalString(0), "000000000000");
    EXPECT_EQ(OctalString(0xFFFFFFFF), "037777777777");
    EXPECT_EQ(OctalString(8), "000000000010");
    // 1980-01-01 00:00:00, 2024-05-06 07:08:10 and 2000-02-29 23:59:58 as DOS packs them.
    auto dos = [](int y, int mo, int d, int h, int mi, int s) {
        return uint32_t(((y - 1980) << 9 | mo << 5 | d) << 16 | (h << 11 | mi << 5 | s / 2));
    };
    pc::Machine machine(testpc::HeadlessConfig());  // its environment names no time zone
    StartUnits();
    EXPECT_EQ(DosTimeToUnix(dos(1980, 1, 1, 0, 0, 0)), 315532800u);
    EXPECT_EQ(DosTimeToUnix(dos(2024, 5, 6, 7, 8, 10)), 1714979290u);
    EXPECT_EQ(DosTimeToUnix(dos(2000, 2, 29, 23, 59, 58)), 951868798u);
    TimeZoneHours = 2;  // two hours ahead of UTC: a borrow into the day before
    EXPECT_EQ(DosTimeToUnix(dos(2024, 5, 6, 1, 0, 0)), 1714950000u);  // 2024-05-05 23:00 UTC
    TimeZoneHours = 0;
}

// A packed local date under the host's time zone as the PC hands it to DOS (TZ in the DOS
// environment): the zone's offset on that date, with or without daylight time, in zones
// north and south of the equator and a half-hour one.
TEST(TransferFormats, UnixTimeInTheHostsTimeZone) {
    auto dos = [](int y, int mo, int d, int h, int mi) {
        return uint32_t(((y - 1980) << 9 | mo << 5 | d) << 16 | (h << 11 | mi << 5));
    };
    struct Case {
        const char* tz;  // the host's
        uint32_t local;
        uint32_t utc;
    } cases[] = {
        {"Europe/Berlin", dos(2024, 1, 15, 12, 0), 1705316400},      // 11:00 UTC, standard time
        {"Europe/Berlin", dos(2024, 7, 1, 12, 0), 1719828000},       // 10:00 UTC, daylight time
        {"Europe/Berlin", dos(2024, 3, 31, 1, 59), 1711846740},      // the last minute before it
        {"Europe/Berlin", dos(2024, 3, 31, 3, 0), 1711846800},       // its first
        {"Europe/Berlin", dos(2024, 10, 27, 3, 0), 1729994400},      // standard time again
        {"Europe/Berlin", dos(2024, 1, 1, 0, 30), 1704065400},       // the day before in UTC
        {"America/New_York", dos(2024, 1, 15, 12, 0), 1705338000},   // 17:00 UTC
        {"America/New_York", dos(2024, 7, 1, 12, 0), 1719849600},    // 16:00 UTC
        {"America/New_York", dos(2023, 12, 31, 22, 0), 1704078000},  // the day after in UTC
        {"Australia/Sydney", dos(2024, 1, 15, 12, 0), 1705280400},   // 01:00 UTC, daylight
        {"Australia/Sydney", dos(2024, 7, 1, 12, 0), 1719799200},    // 02:00 UTC, standard
        {"Asia/Kolkata", dos(2024, 7, 1, 12, 0), 1719815400},        // 06:30 UTC
        {"EST5EDT", dos(2024, 7, 1, 12, 0), 1719849600},             // a rule, as it stands
        {"UTC", dos(2024, 7, 1, 12, 0), 1719835200},
    };
    for (const Case& c : cases) {
        pc::MachineConfig config = testpc::HeadlessConfig();
        config.environment = {std::string("TZ=") + c.tz};
        pc::Machine machine(std::move(config));
        StartUnits();
        EXPECT_EQ(DosTimeToUnix(c.local), c.utc) << c.tz << " " << std::hex << c.local;
    }
}

// Every hour of two years in each zone, as the host's own calendar turns the local time into
// UTC (the hours that daylight time skips or repeats have no one answer and are left out).
TEST(TransferFormats, UnixTimeAgreesWithTheHostsCalendar) {
    const char* saved = getenv("TZ");
    std::string before = saved ? saved : "";
    for (const char* tz : {"Europe/Berlin", "America/New_York", "Australia/Sydney",
                           "America/Sao_Paulo", "Asia/Kolkata"}) {
        setenv("TZ", tz, 1);
        tzset();
        pc::MachineConfig config = testpc::HeadlessConfig();
        config.environment = {std::string("TZ=") + tz};
        pc::Machine machine(std::move(config));
        StartUnits();
        int differ = 0;
        for (time_t t = 1672531200; t < 1735689600; t += 3600) {  // 2023 and 2024
            tm local{};
            localtime_r(&t, &local);
            tm other = local;
            other.tm_isdst = !local.tm_isdst;
            if (time_t o = mktime(&other); o != t && other.tm_hour == local.tm_hour) continue;
            uint32_t packed =
                uint32_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday)
                    << 16 |
                uint32_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
            if (DosTimeToUnix(packed) != uint32_t(t) && ++differ <= 3)
                ADD_FAILURE() << tz << ": " << std::asctime(&local) << " gives "
                              << DosTimeToUnix(packed) << ", not " << t;
        }
        EXPECT_EQ(differ, 0) << tz;
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The read-ahead: a file ending inside the buffer, an empty one, a step back, a request
// past the end, and one past an end already seen (which must not send the pad).
TEST_F(Framework, ReadAheadAndRepositioning) {
    std::string bytes = File("a.bin", 10000);
    t_->fileName = "a.bin";
    OpenForSend(&t_);
    ASSERT_EQ(PortStatus, 0);
    EXPECT_EQ(t_->fileSize, 10000);
    EXPECT_NE(t_->fileDate, 0u);
    EXPECT_EQ(ReadAt(0, 1024), std::make_pair(bytes.substr(0, 1024), false));
    EXPECT_EQ(ReadAt(8000, 1024),
              std::make_pair(bytes.substr(8000, 1024), false));               // refill, keeps 192
    EXPECT_EQ(ReadAt(9216, 1024), std::make_pair(bytes.substr(9216), true));  // 784 left
    EXPECT_EQ(ReadAt(100, 1024), std::make_pair(bytes.substr(100, 1024), false));  // back
    EXPECT_EQ(ReadAt(9500, 1024), std::make_pair(bytes.substr(9500), true));
    EXPECT_EQ(ReadAt(9900, 1024), std::make_pair(bytes.substr(9900), true));
    EXPECT_EQ(ReadAt(12000, 1024), std::make_pair(std::string(), true));
    EXPECT_EQ(ReadAt(10000, 1024), std::make_pair(std::string(), true));
    CloseSent(&t_);
    EXPECT_FALSE(t_->fileOpen);

    File("empty.bin", 0);
    t_->fileName = "empty.bin";
    OpenForSend(&t_);
    EXPECT_EQ(ReadAt(0, 1024), std::make_pair(std::string(), true));
}

TEST_F(Framework, MaskSearch) {
    std::filesystem::create_directories(dir_.path() + "/SUB");
    testpc::WriteFile(dir_.path() + "/SUB/B.ZIP", "b", 1);
    testpc::WriteFile(dir_.path() + "/SUB/A.ZIP", "a", 1);
    testpc::WriteFile(dir_.path() + "/C.ZIP", "c", 1);
    port_->ReportBaseOnly = true;
    struct Case {
        const char* mask;
        std::vector<std::string> names;
        uint16_t status;  // after the last call
    } cases[] = {
        {"SUB\\*.ZIP", {"SUB\\A.ZIP", "SUB\\B.ZIP"}, 0},
        {"*.ZIP", {"C.ZIP"}, 0},
        {"C:*.ZIP", {"C:C.ZIP"}, 0},
        {"*.ARJ", {}, transfer_status::kNoFiles},
        {"NODIR\\*.ZIP", {}, transfer_status::kPathNotFound},
        {"", {}, transfer_status::kNoFileMask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        SetFileMask(&t_, c.mask);
        t_->firstSearch = true;
        std::vector<std::string> got;
        PStr79 name;
        while (NextMaskFile(&t_, name)) got.push_back(name.str());
        EXPECT_EQ(got, c.names);
        EXPECT_EQ(PortStatus, c.status);
    }
}

TEST_F(Framework, FileCrcAndGetters) {
    std::string bytes = File("a.bin", 20000);
    uint32_t crc = 0xFFFFFFFF, crc100 = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        crc = Crc32Update(uint8_t(bytes[i]), crc);
        if (i == 99) crc100 = crc;
    }
    EXPECT_EQ(FileCrc32(&t_, "a.bin", 0), crc);
    EXPECT_EQ(FileCrc32(&t_, "a.bin", 100), crc100);
    FileCrc32(&t_, "missing.bin", 0);
    EXPECT_EQ(PortStatus, 10002);

    t_->fileName = "C:\\FILES\\DEMO.ZIP";
    EXPECT_EQ(TransferDisplayName(&t_), "DEMO.ZIP");
    t_->blockSize = 1024;
    t_->blockOverhead = 20;
    t_->cps = 0;
    EXPECT_EQ(TransferEstimateSecs(&t_, 100000), 0);
    t_->cps = 1000;
    EXPECT_EQ(TransferEstimateSecs(&t_, 98000), 100);  // 98 % of the line
    // Bytes still in the transmit ring are not yet sent.
    t_->bytesTransferred = 5000;
    t_->fileSize = 8000;
    // A far end that reads nothing: the socket fills, then the ring.
    for (int i = 0; i < 1000000 && PortOutUsed(port_) < 3000; ++i)
        if (PortTransmitReady(port_)) PortPutChar(port_, 'x');
    int32_t used = PortOutUsed(port_);
    ASSERT_GE(used, 1024);
    EXPECT_EQ(TransferBytesSent(&t_), 5000 - (used - (used / 1024) * 20));
    t_->bytesTransferred = 100;
    EXPECT_EQ(TransferBytesSent(&t_), 0);
    EXPECT_EQ(TransferBytesLeft(&t_), 8000);
}

}  // namespace
