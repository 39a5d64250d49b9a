// SPDX-License-Identifier: GPL-2.0-or-later
// SSA/ASS dialogue lines: the displayable text and the duration of a packet.
#include "subtitles/ssa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs literal packets through three functions: one extracts the text to show, one works out how
// many seconds it stays, one parses a single time stamp. The duration cases rest on the rule
// checked in the last test, that the digits after the point count hundredths. A packet without
// usable text gives null, while one lacking the time fields gives 2 seconds.
struct text_case {
    const char *packet;
    const char *text;  // null: no text
};

TEST(ssa, dialogue_text) {
    // Text starts after the ninth comma, so later commas belong to it, and one line with fewer
    // commas voids the whole packet. In a}b{c{d}e}f only the letters where opened and closed
    // braces balance survive. A backslash stays pending across a {...} block, so the N behind the
    // block still breaks the line.
    const text_case cases[] = {
        {"Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello\\Nworld", "Hello\nworld"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hi{\\i0}\\hthere", "Hi there"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,one\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,two",
         "one\ntwo"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,crlf\r\n", "crlf"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a\\nb\\xc\\\\d", "a\nbcd"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\pos(10,20)}x, y", "x, y"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a}b{c{d}e}f", "ace"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\\{\\i1}Nx", "\nx"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,text\\N\\N", "text"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,", ""},
        {"Hello world", nullptr},
        {"", nullptr},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,only eight commas", nullptr},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,fine\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,short",
         nullptr},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.packet);
        char *text = ssa_dialogue_text(c.packet);
        if (!c.text) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), c.text);
        }
        // The caller owns the returned text; free also accepts the null of the no-text cases.
        free(text);
    }
    EXPECT_EQ(ssa_dialogue_text(nullptr), nullptr);
}

TEST(ssa, dialogue_duration) {
    // 1.5 reads as 1.05, hence 2.50 - 1.05 = 1.45. An unreadable start counts as 0, and an end
    // before the start stays negative.
    const struct {
        const char *packet;
        float duration;
    } cases[] = {
        {"Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello\\Nworld", 2.5f},
        {"Dialogue: 0,1:00:00.00,1:00:01.25,Default,,0,0,0,,x", 1.25f},
        {"Dialogue: 0,0:00:01.5,0:00:02.50,Default,,0,0,0,,x", 1.45f},  // 5 hundredths
        {"Dialogue: 0,0:00:04.00,0:00:01.00,Default,,0,0,0,,x", -3.0f},
        {"Dialogue: 0,garbage,0:00:03.00,Default,,0,0,0,,x", 3.0f},
        {"Dialogue: 0,0:00:03.00", 2.0f},
        {"no commas at all", 2.0f},
        {"", 2.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_FLOAT_EQ(ssa_dialogue_duration(c.packet), c.duration);
    }
}

TEST(ssa, time) {
    EXPECT_DOUBLE_EQ(ssa_time("0:00:01.5"), 1.05);
    EXPECT_DOUBLE_EQ(ssa_time("0:00:01.50"), 1.5);
    // 3600 + 2 * 60 + 3 + 4 / 100; reading stops at the comma.
    EXPECT_DOUBLE_EQ(ssa_time("1:02:03.04,rest"), 3723.04);
    EXPECT_DOUBLE_EQ(ssa_time("1:02"), 0.0);
    EXPECT_DOUBLE_EQ(ssa_time(""), 0.0);
}

}  // namespace
