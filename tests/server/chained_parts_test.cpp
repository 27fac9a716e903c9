// Files of chained parts, over a real socket: Ogg recordings joined end to end
// (`cat a.ogg b.ogg`, as internet radio rips are), each part with its own rate
// and channels and a clock that starts from zero again. Every part plays, in
// turn and at its own time, and counts in the header's length. A file the
// reader cannot read on to its end (a chained film, whose second part FFmpeg
// does not read) plays everything before that place.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/server/served_clips.h"
#include "tests/support/counting_clip.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"

namespace {

// Audio-only streams carry 12 frames a second.
constexpr double AUDIO_ONLY_FPS = 12;
// The MP3 encoder's delay, and how closely a beep is found at its time.
constexpr double MP3_DELAY_S = 0.025;
constexpr double HEARD_WITHIN_S = 0.03;

struct Part {
    int first_second;  // the second the part's first beep stands for
    double seconds;
    int sample_rate;
    int channels;
};

class ChainedParts : public ServedClips {
protected:
    // The parts made one by one (beeping each whole second with the pitch of
    // its second counted over all parts) and joined byte for byte.
    void make_chained(const std::string& name, const std::vector<Part>& parts) {
        std::string joined;
        for (const Part& part : parts) {
            const std::string input_time = "(t+" + std::to_string(part.first_second) + ")";
            const std::string beeps = "0.5*sin(2*PI*(" + std::to_string(test_support::BEEP_BASE_HZ) + "+" +
                                      std::to_string(test_support::BEEP_STEP_HZ) + "*floor(" + input_time +
                                      "))*t)*lt(mod(" + input_time + "\\,1)\\," +
                                      std::to_string(test_support::BEEP_SECONDS) + ")";
            const std::string made = work_.file("part.ogg");
            ASSERT_TRUE(test_support::make_clip({"-f", "lavfi", "-i",
                                                 "aevalsrc=" + beeps + ":s=" + std::to_string(part.sample_rate) +
                                                     ":d=" + std::to_string(part.seconds),
                                                 "-ac", std::to_string(part.channels), "-c:a", "libvorbis"},
                                                made));
            joined += test_support::read_text(made);
        }
        test_support::write_text(media_.file(name), joined);
    }

    // The stream from start_s carries the count of the parts' time from
    // there, and each second's beep is heard at its time, in turn, to the end.
    void expect_every_part_from(const std::string& name, double total_s, int start_s) {
        SCOPED_TRACE(name + " from " + std::to_string(start_s) + " s");
        const test_support::ReceivedStream received =
            stream(name, start_s > 0 ? std::to_string(start_s) : std::string());
        const uint32_t n = test_support::PmpHeaderFrameCount(received.header);
        EXPECT_NEAR(double(n), (total_s - start_s) * AUDIO_ONLY_FPS, 1);
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.packets.size() + 1, n) << "N frames come as N - 1 packets";
        const std::vector<test_support::BeepHeard> beeps = test_support::BeepsHeard(rebuild(received).sound);
        std::vector<int> heard;
        for (const test_support::BeepHeard& beep : beeps) {
            heard.push_back(beep.second);
            EXPECT_NEAR(beep.at_s, beep.second - start_s + MP3_DELAY_S, HEARD_WITHIN_S)
                << "the beep of second " << beep.second << " is heard at its time";
        }
        std::vector<int> every_second;
        for (int second = start_s; second < int(std::ceil(total_s)); ++second)
            every_second.push_back(second);
        EXPECT_EQ(heard, every_second) << "every second of every part, in turn";
    }
};

TEST_F(ChainedParts, EveryPartPlaysAtItsOwnRateAndCountsInTheLength) {
    // Two songs of a radio rip, 20 s and 15 s.
    make_chained("joined.ogg", {{0, 20, 44100, 2}, {20, 15, 44100, 2}});
    expect_every_part_from("joined.ogg", 35, 0);
    expect_every_part_from("joined.ogg", 35, 5);   // in the first part: the second plays whole
    expect_every_part_from("joined.ogg", 35, 25);  // in the second part
    // 44.1 kHz stereo, then 48 kHz mono.
    make_chained("rates.ogg", {{0, 6, 44100, 2}, {6, 6.5, 48000, 1}});
    expect_every_part_from("rates.ogg", 12.5, 0);
    expect_every_part_from("rates.ogg", 12.5, 9);
    for (auto& message : server_->record().Messages().drain())
        EXPECT_FALSE(message.text) << "no transcoder message: " << *message.text;
}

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
