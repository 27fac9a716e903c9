// An input the reader cannot read on to its end, over a real socket: a
// chained Ogg film, whose second part FFmpeg does not read, plays everything
// before that place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/served_clips.h"
#include "tests/support/counting_clip.h"
#include "tests/support/files.h"

namespace {

using ChainedParts = ServedClips;

// Pictures with sound chained: FFmpeg reads the first part and fails at the
// second. The stream carries the first part to its last picture (the ones the
// decoder and the encoder still held when the read failed too), its header
// counts what plays, and the viewer is told why it stops there.
TEST_F(ChainedParts, AReadErrorEndsTheStreamWithEverythingDecodedBeforeIt) {
    constexpr int FIRST_PART_PICTURES = 200;  // 8 s at 25 a second
    std::string joined;
    for (const auto& [pictures, first_number] : {std::pair{FIRST_PART_PICTURES, 0}, std::pair{150, 500}}) {
        const std::string made = work_.file("part.ogv");
        ASSERT_TRUE(test_support::MakeCountingClip({"25", pictures / 25.0, -1, first_number, ""}, made,
                                                   {false, 0, {"-c:v", "libtheora", "-q:v", "6", "-c:a", "libvorbis"}}));
        joined += test_support::read_text(made);
    }
    test_support::write_text(media_.file("chained.ogv"), joined);

    const test_support::ReceivedStream received = stream("chained.ogv");
    const uint32_t n = test_support::PmpHeaderFrameCount(received.header);
    EXPECT_EQ(n, uint32_t(FIRST_PART_PICTURES));
    EXPECT_TRUE(received.ended);
    ASSERT_EQ(received.packets.size() + 1, n) << "N frames come as N - 1 packets";
    const std::vector<int> numbers = test_support::PictureNumbers(rebuild(received).pictures);
    ASSERT_EQ(numbers.size(), received.packets.size());
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], int(i)) << "every picture of the first part, in turn";
    std::vector<std::string> texts;
    for (auto& message : server_->record().Messages().drain())
        if (message.text)
            texts.push_back(*message.text);
    EXPECT_EQ(texts, std::vector<std::string>{"Error while reading input #0\n"});
}

}  // namespace
