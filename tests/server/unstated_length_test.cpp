// Files that do not state their length, over a real socket: a WebM as a
// browser's recorder writes it (no Duration, no cues) and a Matroska recording
// that stopped before its end was written (its length only guessed from a bit
// rate). The header counts what the file holds, the stream carries exactly
// that, and a start time past its end sends nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/served_clips.h"
#include "tests/support/counting_clip.h"
#include "tests/support/files.h"

namespace {

constexpr double FPS = 25;
constexpr double RECORDED_SECONDS = 12;

using UnstatedLength = ServedClips;

TEST_F(UnstatedLength, TheHeaderCountsWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> encoding;
        double kept;  // the part of the file's bytes left
    };
    const Case cases[] = {
        {"recorder.webm", {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-live", "1"}, 1},
        // Cut at two thirds, inside a cluster, as a recorder that crashed leaves it.
        {"crashed.mkv", {"-c:v", "mpeg4", "-q:v", "3", "-c:a", "libmp3lame", "-live", "1"}, 2.0 / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = media_.file(c.name);
        ASSERT_TRUE(test_support::MakeCountingClip({"25", RECORDED_SECONDS, -1, 0, ""}, path, {false, 0, c.encoding}));
        const std::string bytes = test_support::read_text(path);
        test_support::write_text(path, bytes.substr(0, size_t(double(bytes.size()) * c.kept)));
        const std::vector<int> held = test_support::PictureNumbers(path);
        ASSERT_GT(held.size(), 150u);

        const test_support::ReceivedStream whole = stream(c.name);
        const uint32_t n = test_support::PmpHeaderFrameCount(whole.header);
        EXPECT_NEAR(double(n), double(held.size()), 2);
        EXPECT_TRUE(whole.ended);
        EXPECT_EQ(whole.packets.size() + 1, n) << "N frames come as N - 1 packets";
        const std::vector<int> numbers = test_support::PictureNumbers(rebuild(whole).pictures);
        ASSERT_EQ(numbers.size(), whole.packets.size());
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), 0);
        EXPECT_NEAR(numbers.back(), held.back(), 2) << "the stream plays to the end of what the file holds";

        const double start_s = 6;
        const test_support::ReceivedStream later = stream(c.name, "6");
        const uint32_t later_n = test_support::PmpHeaderFrameCount(later.header);
        EXPECT_NEAR(double(later_n), double(held.size()) - start_s * FPS, 2);
        EXPECT_EQ(later.packets.size() + 1, later_n) << "N frames come as N - 1 packets";
        const std::vector<int> later_numbers = test_support::PictureNumbers(rebuild(later).pictures);
        ASSERT_FALSE(later_numbers.empty());
        EXPECT_NEAR(later_numbers.front(), start_s * FPS, 1);

        const test_support::ReceivedStream past = stream(c.name, "20");
        EXPECT_EQ(test_support::PmpHeaderFrameCount(past.header), 0u);
        EXPECT_TRUE(past.ended);
        EXPECT_TRUE(past.packets.empty());
    }
    for (auto& message : server_->record().Messages().drain())
        EXPECT_FALSE(message.text) << "no transcoder message: " << *message.text;
}

}  // namespace
