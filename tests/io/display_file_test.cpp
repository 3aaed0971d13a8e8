#include "io/display_file.h"

#include <gtest/gtest.h>

#include "door/door.h"
#include "door/drop_file.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/video.h"
#include "support/door_fixture.h"

namespace {

using testpc::Row;

class DisplayFileTest : public testpc::DoorFixture {
  protected:
    void StartCall(bool ansi, uint16_t page_length = 24) {
        SessionInfo s = testpc::SampleSession();
        s.SetAnsiFlag(ansi);
        s.SetPageLength(page_length);
        s.SetTimeLeft(60);
        WriteBoard(s, testpc::SampleConfig());
        Boot();
        DoorStart();
    }
    void Put(const std::string& name, const std::string& text) {
        testpc::WriteFile(Path(name), text.data(), text.size());
    }
    // A key typed while the door waits at a prompt: the door empties the keys typed ahead of
    // it after every key, so each one comes a couple of seconds after the one before.
    void Answer(uint16_t key) {
        static_cast<pc::ManualClock&>(pc::M().clock()).SetIdleStepTicks(18);
        pc::M().keyboard().Pause(2'000'000'000);
        pc::M().keyboard().Press(key);
    }
    static std::string Numbered(int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
        return s;
    }
};

TEST_F(DisplayFileTest, ChoosesTheVersion) {
    Put("WELCOME.ANS", "ansi version");
    Put("WELCOME.ASC", "plain version");
    Put("HELLO.ASC", "hello plain");
    Put("WELCOME.TXT", "as named");
    const struct {
        const char* name;
        bool ansi;
        const char* shown;
    } cases[] = {
        {"WELCOME", true, "ansi version"}, {"WELCOME", false, "plain version"},
        {"HELLO", true, "hello plain"},    {"WELCOME.TXT", true, "as named"},
        {"welcome", true, "ansi version"}, {"NOTHERE", true, ""},
    };
    for (const auto& c : cases) {
        StartCall(c.ansi);
        ShowFile(c.name, false);
        EXPECT_EQ(Row(1), c.shown) << c.name << " ansi " << c.ansi;
    }
}

TEST_F(DisplayFileTest, StopsAtCtrlZAndKeepsCodes) {
    Put("CODES.ASC", "|07 @X0F @USERNAME@\r\nend\x1Ahidden\r\n");
    StartCall(true);
    ShowFile("CODES", true);
    EXPECT_EQ(Row(1), "|07 @X0F @USERNAME@");
    EXPECT_EQ(Row(2), "end");
    EXPECT_EQ(Row(3), "");
}

TEST_F(DisplayFileTest, PagesAfterPageLengthLessOneLines) {
    Put("LONG.ASC", Numbered(30));
    StartCall(false, 10);
    Answer(0x1C0D);  // Enter: the next screenful
    Answer(0x316E);  // n: stop
    ShowFile("LONG", true);
    // Nine lines, the prompt, nine more over it and the prompt again, then the answer n.
    EXPECT_EQ(Row(9), "line 9");
    EXPECT_EQ(Row(10), "line 10/n] >");  // the prompt is only written over
    EXPECT_EQ(Row(18), "line 18");
    EXPECT_EQ(Row(19), "More [Y/n] >");
    EXPECT_EQ(Row(20), "");
    EXPECT_EQ(pc::M().video().CursorRow(), 19);
}

// How many lines come before the first prompt: the page length less one, and a page length of
// 1 asks after every line.
TEST_F(DisplayFileTest, FirstPromptByPageLength) {
    Put("SIX.ASC", Numbered(6));
    const struct {
        uint16_t page;
        int before;  // lines before the prompt
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {6, 5}};
    for (const auto& c : cases) {
        StartCall(false, c.page);
        Answer(0x316E);  // n
        ShowFile("SIX", true);
        for (int row = 1; row <= c.before; ++row)
            EXPECT_EQ(Row(row), "line " + std::to_string(row)) << "page " << c.page;
        EXPECT_EQ(Row(c.before + 1), "More [Y/n] >") << "page " << c.page;
        EXPECT_EQ(Row(c.before + 2), "") << "page " << c.page;
    }
}

TEST_F(DisplayFileTest, WithoutMoreOrPageLengthZeroNoPrompt) {
    Put("LONG.ASC", Numbered(30));
    for (uint16_t page : {uint16_t(10), uint16_t(0)}) {
        StartCall(false, page);
        ShowFile("LONG", page == 0);
        EXPECT_EQ(Row(24), "line 30");
    }
}

// A line end at the start of a line is sent as it is and not counted, so two empty lines in a
// row count as one line.
TEST_F(DisplayFileTest, EmptyLinesAreNotCounted) {
    Put("GAPS.ASC", "a\r\n\r\n\r\nb\r\nc\r\nd\r\n");
    StartCall(false, 3);
    Answer(0x316E);
    ShowFile("GAPS", true);
    EXPECT_EQ(Row(1), "a");
    EXPECT_EQ(Row(4), "More [Y/n] >");
    EXPECT_EQ(Row(5), "");
}

TEST_F(DisplayFileTest, LockedFileIsSkipped) {
    Put("LOCKED.ASC", "secret");
    StartCall(false);
    uint16_t h = 0;
    ASSERT_EQ(pc::M().dos().Open("LOCKED.ASC", 0x12, h), 0);  // another program denies all
    ShowFile("LOCKED", true);
    EXPECT_EQ(Row(1), "");
}

TEST_F(DisplayFileTest, BinaryAndEndlessLines) {
    std::string binary;
    for (int i = 0; i < 2000; ++i) binary += char(i % 25 + 1 == 13 ? 'x' : i % 25 + 1);
    Put("BIN.ASC", binary);
    Put("WIDE.ASC", std::string(5000, 'w'));
    StartCall(false);
    ShowFile("BIN", true);
    ShowFile("WIDE", true);
    EXPECT_EQ(Row(1), std::string(80, 'w'));  // a line without an end wraps and scrolls
}

}  // namespace
