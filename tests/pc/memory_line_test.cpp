// The in-memory line pair that tests put behind a UART.
#include "pc/host/memory_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pc::host::MakeMemoryLinePair;
using pc::host::MemoryLineOptions;

// Runs the two ends of an in-memory line against each other, the Line side as a UART would use it
// and the peer as the remote device. Bytes pass through a bounded queue in each direction and
// become readable once their latency has passed on a clock the test can supply. The peer also sets
// modem inputs, observes outputs, settings and breaks, and can hang up. ReadAll collects only what
// is due now, so an empty result can also mean that bytes are held or still on their way.
std::string ReadAll(pc::host::Line& line) {
    std::string s;
    uint8_t buf[64];
    for (size_t n; (n = line.Read(buf, sizeof buf)) > 0;) s.append(reinterpret_cast<char*>(buf), n);
    return s;
}

TEST(MemoryLine, BoundedBothWays) {
    MemoryLineOptions o;
    o.capacity = 4;
    auto [line, peer] = MakeMemoryLinePair(o);
    EXPECT_EQ(peer.Send("abcdef"), 4u);
    EXPECT_EQ(peer.QueuedToUart(), 4u);
    EXPECT_FALSE(peer.SendBreak()) << "full";
    EXPECT_EQ(ReadAll(*line), "abcd");
    const uint8_t out[] = {'1', '2', '3', '4', '5'};
    EXPECT_EQ(line->Write(out, 5), 4u);
    EXPECT_EQ(line->Write(out, 5), 0u);
    EXPECT_EQ(peer.Take(2), "12");
    // Taking two bytes made room for two, so the '5' fits now and joins the '3' and '4' still
    // queued.
    EXPECT_EQ(line->Write(out + 4, 1), 1u);
    EXPECT_EQ(peer.Take(), "345");
}

TEST(MemoryLine, LatencyOnTheClock) {
    int64_t now = 0;
    MemoryLineOptions o;
    o.latency_ns = 1000;
    // The clock reads the test's own variable, so time moves only when the test assigns it and no
    // real waiting is involved.
    o.clock = [&] { return now; };
    auto [line, peer] = MakeMemoryLinePair(o);
    peer.Send("x");
    now = 400;
    peer.Send("y");
    EXPECT_EQ(ReadAll(*line), "");
    // "x" was sent at 0 and is due at 1000, which is 600 away from 400. "y" left at 400 and is due
    // at 1400.
    EXPECT_EQ(line->NsToNextEvent(), 600);
    now = 1000;
    EXPECT_EQ(ReadAll(*line), "x");
    EXPECT_EQ(line->NsToNextEvent(), 400);
    now = 1400;
    EXPECT_EQ(ReadAll(*line), "y");
    EXPECT_EQ(line->NsToNextEvent(), -1);
    const uint8_t z = 'z';
    line->Write(&z, 1);
    EXPECT_EQ(peer.Take(), "");
    // The byte written at 1400 is counted while under way, though Take cannot see it before 2400.
    EXPECT_EQ(peer.QueuedFromUart(), 1u);
    now = 2400;
    EXPECT_EQ(peer.Take(), "z");
}

TEST(MemoryLine, RtsHoldsInputBack) {
    auto [line, peer] = MakeMemoryLinePair();
    peer.Send("held");
    line->SetOutputs(true, false);
    EXPECT_FALSE(peer.Rts());
    EXPECT_TRUE(peer.Dtr());
    EXPECT_EQ(ReadAll(*line), "");
    EXPECT_EQ(line->NsToNextEvent(), -1) << "nothing to wake for while held";
    line->SetOutputs(true, true);
    // Without latency the held bytes are already due, hence 0; -1 would mean that no event is
    // coming.
    EXPECT_EQ(line->NsToNextEvent(), 0);
    EXPECT_EQ(ReadAll(*line), "held");
}

TEST(MemoryLine, InputsOutputsSettingsBreaksAndHangUp) {
    auto [line, peer] = MakeMemoryLinePair();
    EXPECT_TRUE(line->Inputs().dcd);
    peer.SetRing(true);
    peer.SetCts(false);
    pc::host::ModemInputs in = line->Inputs();
    EXPECT_TRUE(in.ri);
    EXPECT_FALSE(in.cts);
    EXPECT_TRUE(in.dsr);
    line->SetSettings({2400, 7, 'E', 1});
    EXPECT_EQ(peer.Settings().baud, 2400u);
    EXPECT_EQ(peer.Settings().parity, 'E');
    EXPECT_EQ(peer.SettingsChanges(), 1);
    line->SetBreak(true);
    EXPECT_TRUE(peer.InBreak());
    line->SetBreak(false);
    EXPECT_FALSE(peer.InBreak());
    ASSERT_EQ(peer.Breaks().size(), 1u);

    uint8_t data[4], errors[4];
    // The extra 0x80 is no part of the expected result: only the parity flag may reach the reader.
    peer.SendWithErrors('p', pc::host::kRxParityError | 0x80);
    ASSERT_EQ(line->ReadWithErrors(data, errors, 4), 1u);
    EXPECT_EQ(data[0], 'p');
    EXPECT_EQ(errors[0], pc::host::kRxParityError);

    peer.HangUp();
    EXPECT_FALSE(line->Inputs().dcd);
    const uint8_t out[] = {'g', 'o', 'n', 'e'};
    EXPECT_EQ(line->Write(out, 4), 4u) << "a line that is gone discards";
    EXPECT_EQ(peer.Take(), "");
}

TEST(MemoryLine, NoiseIsSeededAndParityCatchesOddFlips) {
    std::string sent(2000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 37);
    auto run = [&](uint64_t seed, std::string* errors_out) {
        MemoryLineOptions o;
        // The queue has to hold all 2000 bytes, as they are sent in one call before any are read.
        o.capacity = sent.size();
        o.noise_rate = 0.05;
        o.seed = seed;
        auto [line, peer] = MakeMemoryLinePair(o);
        line->SetSettings({9600, 8, 'O', 1});
        peer.Send(sent);
        std::string got(sent.size(), '\0'), errors(sent.size(), '\0');
        EXPECT_EQ(line->ReadWithErrors(reinterpret_cast<uint8_t*>(got.data()),
                                       reinterpret_cast<uint8_t*>(errors.data()), sent.size()),
                  sent.size());
        if (errors_out) *errors_out = errors;
        return got;
    };
    std::string errors;
    std::string a = run(7, &errors);
    EXPECT_EQ(run(7, nullptr), a);
    EXPECT_NE(run(8, nullptr), a);
    // 0.95^8 is about 0.66, so some 673 of the 2000 bytes should change; the bounds leave wide
    // room around that.
    int corrupted = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        int flips = __builtin_popcount(uint8_t(a[i] ^ sent[i]));
        corrupted += flips != 0;
        // Two flipped bits in a byte cancel out in the parity, so such a byte arrives wrong but
        // unflagged.
        EXPECT_EQ(errors[i] != 0, flips % 2 == 1) << i;
    }
    // About 1 - 0.95^8 of the bytes: a third.
    EXPECT_GT(corrupted, 500);
    EXPECT_LT(corrupted, 800);

    MemoryLineOptions quiet;
    auto [line, peer] = MakeMemoryLinePair(quiet);
    peer.Send(sent.substr(0, 64));
    EXPECT_EQ(ReadAll(*line), sent.substr(0, 64));
}

}  // namespace
