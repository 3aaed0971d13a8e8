// A string read from the PC's memory as a program lays it out: up to its NUL or the most the
// reader takes, its offset wrapping within the segment and the address at the top of memory.
#include "pc/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AsciizCase {
    const char* name;
    pc::FarPtr at;
    size_t max;
    std::string expected;
};

TEST(MemoryAsciiz, EndsAtTheNulOrTheMostAndWrapsAsTheProcessorDoes) {
    pc::Memory mem;
    mem.WriteAsciiz({0x1000, 0x0010}, "plain");
    mem.Write({0x2000, 0xFFFD}, "ABC", 3);     // the segment's last bytes ...
    mem.WriteAsciiz({0x2000, 0x0000}, "DEF");  // ... go on at its start
    mem.Write({0xFFFF, 0x000E}, "GH", 2);      // linear 0xFFFFE: the top of memory ...
    mem.WriteAsciiz({0x0000, 0x0000}, "IJ");   // ... goes on at address 0
    const AsciizCase cases[] = {
        {"to its NUL", {0x1000, 0x0010}, 255, "plain"},
        {"cut at the most", {0x1000, 0x0010}, 3, "pla"},
        {"nothing taken", {0x1000, 0x0010}, 0, ""},
        {"across the segment's end", {0x2000, 0xFFFD}, 255, "ABCDEF"},
        {"across the top of memory", {0xFFFF, 0x000E}, 255, "GHIJ"},
    };
    for (const AsciizCase& c : cases) EXPECT_EQ(mem.ReadAsciiz(c.at, c.max), c.expected) << c.name;
}

}  // namespace
