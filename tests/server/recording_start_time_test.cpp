// A start time anywhere in a TV recording or a DVD, over a real socket: MPEG
// transport and program streams are sought by their bytes, where a seek may
// land after the last key picture before the start time (or after the last
// one of the file). The stream still starts at the start time, with its
// pictures in turn and its sound in step, as it does from an MP4.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/server/served_clips.h"
#include "tests/support/counting_clip.h"

namespace {

constexpr double FPS = 25;
constexpr double CLIP_SECONDS = 12;

using RecordingStartTime = ServedClips;

// From the start time on, the tone sounds in the input's odd seconds.
int sound_out_of_step(const std::string& sound, double start_s) {
    using test_support::ToneAt;
    const std::vector<bool> tone = test_support::ToneByTenths(sound);
    int out_of_step = 0;
    for (size_t k = 0; k < tone.size(); ++k) {
        const double input_s = start_s + (double(k) + 0.5) * test_support::LOUDNESS_STEP_S;
        const ToneAt expected = test_support::ExpectedTone(input_s);
        if (expected != ToneAt::unclear && tone[k] != (expected == ToneAt::tone) && out_of_step++ < 3)
            ADD_FAILURE() << "the sound at " << input_s << " s of the input is " << (tone[k] ? "a tone" : "silent");
    }
    return out_of_step;
}

TEST_F(RecordingStartTime, EveryStartTimeStartsTheStreamThereInTransportAndProgramStreams) {
    struct Case {
        const char* name;
        std::vector<std::string> encoding;
        std::vector<double> start_times;
    };
    const std::vector<std::string> one_key_h264 = {"-c:v", "libx264", "-g", "1000", "-sc_threshold", "0"};
    std::vector<std::string> ts = one_key_h264;
    ts.insert(ts.end(), {"-c:a", "aac"});
    const Case cases[] = {
        // x264's defaults in a 12 s clip: one key picture, at the start.
        {"one_key.ts", ts, {3, 6, 10.5}},
        // A key picture every 4 s: 3 s lies before the second, 10.5 s after the last.
        {"keys_4s.m2ts",
         {"-c:v", "libx264", "-g", "100", "-sc_threshold", "0", "-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode",
          "1"},
         {3, 10.5}},
        {"one_key.mpg", {"-c:v", "mpeg2video", "-g", "300", "-bf", "2", "-c:a", "mp2"}, {6, 10.5}},
        {"one_key.vob", {"-c:v", "mpeg2video", "-g", "300", "-bf", "2", "-c:a", "ac3", "-f", "vob"}, {10.5}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(test_support::MakeCountingClip({"25", CLIP_SECONDS, -1, 0, ""}, media_.file(c.name),
                                                   {false, 0, c.encoding}))
            << c.name;
        for (const double start_s : c.start_times) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(start_s) + " s");
            const test_support::ReceivedStream received = stream(c.name, std::to_string(start_s));
            const uint32_t n = test_support::PmpHeaderFrameCount(received.header);
            EXPECT_NEAR(double(n), (CLIP_SECONDS - start_s) * FPS, 1.5);
            EXPECT_TRUE(received.ended);
            ASSERT_EQ(received.packets.size() + 1, n) << "N frames come as N - 1 packets";
            const Rebuilt files = rebuild(received);
            const std::vector<int> numbers = test_support::PictureNumbers(files.pictures);
            ASSERT_EQ(numbers.size(), received.packets.size());
            // The pictures' clock may start a frame after the sound's, on which the start time counts.
            const int first = numbers.front();
            EXPECT_NEAR(first, start_s * FPS, 1) << "the picture of the start time comes first";
            EXPECT_EQ(test_support::CountFramesOutOfStep(numbers, FPS,
                                                         [&](double t) { return first + int(std::lround(t * FPS)); }),
                      0);
            EXPECT_EQ(sound_out_of_step(files.sound, start_s), 0);
        }
    }
    for (auto& message : server_->record().Messages().drain())
        EXPECT_FALSE(message.text) << "no transcoder message: " << *message.text;
}

}  // namespace
