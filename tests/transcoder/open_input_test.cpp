// Opening inputs into the slot table: probe, seek, and the parameters copied
// into the option record, on real clips made by the ffmpeg tool.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "core/vantrel_dlg.h"
#include "stream/stream_state.h"
#include "stream/transcoder_message.h"
#include "tests/support/counting_clip.h"
#include "tests/support/media_clips.h"
#include "tests/transcoder/stream_fixture.h"
#include "transcoder/transcoder.h"

using test_support::clip_kind;
using test_support::make_clip;
using test_support::test_clip;

namespace {

// Fixture whose helpers read back what open_input_slot left in input_slot_table, and which makes
// clips with the ffmpeg tool in the fixture's folder.
class OpenInputTest : public StreamStateFixture {
protected:
    // A slot counts as sought once its sought_position differs from AV_NOPTS_VALUE; the tests
    // without a start time and with a refused seek expect it to keep that value.
    static bool sought(int slot) { return input_slot_table[slot]->sought_position != AV_NOPTS_VALUE; }
    // Returns a reference into the slot's record, so call it only after asserting that the slot is
    // filled.
    static const input_parameters& parameters(int slot) { return input_slot_table[slot]->parameters; }

    // The time of the first video (or other type's) packet read from the
    // slot's input, in seconds.
    static double first_video_packet_time(AVFormatContext* input, AVMediaType type = AVMEDIA_TYPE_VIDEO) {
        AVPacket* packet = av_packet_alloc();
        double seconds = -1;
        // Reads at most 4000 packets, so an input whose packets of that type come later, or never,
        // gives -1 rather than being read to its end.
        for (int read = 0; read < 4000 && av_read_frame(input, packet) >= 0; ++read) {
            const AVStream* stream = input->streams[packet->stream_index];
            const bool video = stream->codecpar->codec_type == type;
            // Prefers the presentation time and falls back to the decode time; a packet with
            // neither is skipped even when its type matches.
            const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (video && time != AV_NOPTS_VALUE) {
                // Ticks become seconds through the stream's own time base, e.g. a pts of 75 at
                // 1/25 gives 3.0.
                seconds = time * av_q2d(stream->time_base);
                // The break skips the unref at the bottom of the loop, so the packet is released
                // here before leaving.
                av_packet_unref(packet);
                break;
            }
            av_packet_unref(packet);
        }
        // The packet is freed on every path, while the input stays open and owned by the slot.
        av_packet_free(&packet);
        return seconds;
    }

    // The time of the latest sound the file stores before its first picture.
    static double sound_stored_before_pictures_s(const std::string& path) {
        // Opens its own context without probing stream info, so the packets come in the order the
        // file stores them, and the slot table is left alone.
        AVFormatContext* input = nullptr;
        if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
            return -1;
        AVPacket* packet = av_packet_alloc();
        double latest = -1;
        for (int read = 0; read < 4000 && av_read_frame(input, packet) >= 0; ++read) {
            const AVStream* stream = input->streams[packet->stream_index];
            const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            // Each timed non-video packet overwrites latest, so the result is the last sound
            // stored before the first picture, not the largest time seen.
            if (!video && packet->pts != AV_NOPTS_VALUE)
                latest = packet->pts * av_q2d(stream->time_base);
            av_packet_unref(packet);
            // The first video packet ends the scan after it is released; -1 comes back when the
            // open fails or no timed sound precedes the pictures.
            if (video)
                break;
        }
        av_packet_free(&packet);
        avformat_close_input(&input);
        return latest;
    }

    // A failed make is recorded with ADD_FAILURE but the path is still returned, so the test goes
    // on and fails later when the file is opened.
    std::string make(const std::vector<std::string>& args, const std::string& name) {
        const std::string path = folder_->file(name);
        if (!make_clip(args, path)) ADD_FAILURE() << "ffmpeg could not make " << name;
        return path;
    }
};

// One clip's expected parameters; the frame rate is the fraction rate over rate_base, e.g.
// 30000/1001 for the NTSC clip.
struct clip_parameters {
    clip_kind kind;
    int width, height, rate, rate_base, channels, sample_rate;
};

TEST_F(OpenInputTest, OpensIntoTheSlotAndCopiesThePictureAndSoundOfTheInput) {
    const clip_parameters cases[] = {
        {clip_kind::mpeg4_mp3_avi, 640, 360, 25, 1, 2, 44100},
        {clip_kind::ntsc_rate_mp4, 640, 360, 30000, 1001, 2, 44100},
        {clip_kind::mono_22050_avi, 320, 240, 25, 1, 1, 22050},
    };
    // Each case opens into its own slot, 7, 8 and then 9, so the earlier slots stay filled while
    // later clips are opened.
    int slot = 7;
    for (const clip_parameters& c : cases) {
        const std::string& path = test_clip(c.kind);
        SCOPED_TRACE(path);
        open_input_slot(slot, path.c_str());
        ASSERT_TRUE(input_slot_table[slot]);
        // The slot keeps the path exactly as it was passed.
        EXPECT_EQ(path, input_slot_table[slot]->facts.file_name);
        const input_parameters& p = parameters(slot);
        EXPECT_EQ(c.width, p.frame_width);
        EXPECT_EQ(c.height, p.frame_height);
        EXPECT_EQ(c.rate, p.frame_rate);
        EXPECT_EQ(c.rate_base, p.frame_rate_base);
        EXPECT_EQ(c.channels, p.audio_channels);
        EXPECT_EQ(c.sample_rate, p.audio_sample_rate);
        // The pixel format is stored as a plain int and turned back into an AVPixelFormat to get
        // its name.
        EXPECT_STREQ("yuv420p", av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.frame_pix_fmt)));
        ++slot;
    }
    EXPECT_TRUE(posted_texts().empty());
    EXPECT_FALSE(stop_set());
}

TEST_F(OpenInputTest, AFileFfmpegCannotOpenLeavesTheSlotEmptyWithoutAMessage) {
    // The ofstream temporaries write text into an .avi name and create an empty .mp4 of zero
    // bytes.
    std::ofstream(folder_->file("notes.avi")) << "these are not the frames you are looking for\n";
    std::ofstream(folder_->file("empty.mp4"));
    // A missing file, text under a video extension, an empty file, and the folder itself.
    const std::string cases[] = {folder_->file("missing.avi"), folder_->file("notes.avi"),
                                 folder_->file("empty.mp4"), folder_->path()};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // Even with a start time of 2 seconds, a failed open leaves the slot empty, posts no
        // message and does not set the stop event.
        open_input_slot(0, path.c_str(), 2000000);
        EXPECT_FALSE(input_slot_table[0]);
    }
    EXPECT_TRUE(posted_texts().empty());
    EXPECT_FALSE(stop_set());
}

TEST_F(OpenInputTest, AStartTimeSeeksBackToTheKeyFrameBeforeIt) {
    const std::string& path = test_clip(clip_kind::mpeg4_mp3_avi);
    // Start times are in millionths of a second: 3000000 is 3 s, as the "-5.000" message for
    // -5000000 in the refused-seek test shows.
    open_input_slot(0, path.c_str(), 3000000);
    ASSERT_TRUE(input_slot_table[0]);
    // The header offset is the requested start, not the time of the key frame that is reached.
    EXPECT_EQ(3000000, input_slot_table[0]->stream_start_offset) << "the header counts from the start asked for";
    EXPECT_TRUE(posted_texts().empty());
    EXPECT_FALSE(stop_set());
    const double first = first_video_packet_time(input_slot_table[0]->context.get());
    // The first picture read lies after 2 s and at or before 3 s: the seek lands on the key frame
    // at or before the requested time.
    EXPECT_GT(first, 2.0);
    EXPECT_LE(first, 3.0);
    // sought_position also keeps the request, 3000000, rather than the key frame's time.
    EXPECT_EQ(3000000, input_slot_table[0]->sought_position) << "its clock counts from where it was sought";
}

// A slide show whose encoder held its pictures back: the file stores them
// after many seconds of its sound. The probe still learns the pictures'
// format and rate, and a start time finds both the key picture and the
// sound of that time.
TEST_F(OpenInputTest, PicturesStoredFarBehindTheirSoundAreProbedAndSoughtWithIt) {
    // The clip shows one picture every three seconds, which the probe below reports as rate 1 over
    // base 3.
    const std::string path = folder_->file("slides.mkv");
    ASSERT_TRUE(test_support::MakeCountingClip({"1/3", 30, -1, 0, ""}, path,
                                               {true, 0, {"-c:v", "libx264", "-c:a", "aac"}}));
    // Guards the clip itself: unless more than 10 s of sound is stored ahead of the first picture,
    // the test would not cover the late pictures it describes.
    ASSERT_GT(sound_stored_before_pictures_s(path), 10.0) << "the clip is stored as such slide shows are";
    open_input_slot(0, path.c_str());
    ASSERT_TRUE(input_slot_table[0]);
    EXPECT_STREQ("yuv420p", av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters(0).frame_pix_fmt)));
    EXPECT_EQ(1, parameters(0).frame_rate);
    EXPECT_EQ(3, parameters(0).frame_rate_base);
    // The slot is emptied before slot 0 is reopened with a start time.
    close_all_input_slots();

    // 13500000 is 13.5 s in millionths of a second.
    open_input_slot(0, path.c_str(), 13500000);
    ASSERT_TRUE(input_slot_table[0]);
    EXPECT_EQ(13500000, input_slot_table[0]->sought_position);
    // The helper is reused with the audio type to find the first sound read after the seek.
    const double sound = first_video_packet_time(input_slot_table[0]->context.get(), AVMEDIA_TYPE_AUDIO);
    EXPECT_GE(sound, 0.0);
    // A sound time at or before 13.5 s shows that the sound around the start time is read.
    EXPECT_LE(sound, 13.5) << "the sound of the start time is read";
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(OpenInputTest, WithoutAStartTimeTheInputIsNotSought) {
    const std::string& path = test_clip(clip_kind::mpeg4_mp3_avi);
    open_input_slot(0, path.c_str());
    ASSERT_TRUE(input_slot_table[0]);
    // With no seek, the first picture read is the clip's very first, at exactly 0 s.
    EXPECT_DOUBLE_EQ(0.0, first_video_packet_time(input_slot_table[0]->context.get()));
    EXPECT_FALSE(sought(0));
    // Without a start time the header offset stays 0.
    EXPECT_EQ(0, input_slot_table[0]->stream_start_offset);
}

TEST_F(OpenInputTest, ARefusedSeekIsReportedStopsTheTranscodeAndKeepsTheInputUnsought) {
    // The AVI reader refuses a position before its first frame.
    const std::string& path = test_clip(clip_kind::mpeg4_mp3_avi);
    // -5000000 asks for -5 s; the slot is still filled though the seek fails.
    open_input_slot(3, path.c_str(), -5000000);
    ASSERT_TRUE(input_slot_table[3]);
    // The message is the path, a colon, and the position in seconds with three decimals, ending in
    // a newline.
    EXPECT_EQ(std::vector<std::string>{path + ": could not seek to position -5.000\n"}, posted_texts());
    EXPECT_TRUE(stop_set());
    // After the failed seek, reading starts from the beginning of the clip, at 0 s.
    EXPECT_DOUBLE_EQ(0.0, first_video_packet_time(input_slot_table[3]->context.get()));
    EXPECT_FALSE(sought(3));
}

TEST_F(OpenInputTest, WithTwoAudioStreamsThePlayedOneGivesChannelsAndRate) {
    // Both sources are the same sine generator; the channel counts come from the -ac:0 and -ac:1
    // flags that two_streams adds.
    const std::vector<std::string> mono_22050 = {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=1"};
    const std::vector<std::string> stereo_48000 = {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1"};
    // Appends the second input's arguments, maps the audio of input 0 and then input 1 as PCM,
    // sets each output track's channels in that order, and adds the extra flags last.
    auto two_streams = [](std::vector<std::string> first, const std::vector<std::string>& second, int channels1,
                          int channels2, const std::vector<std::string>& flags) {
        first.insert(first.end(), second.begin(), second.end());
        const std::vector<std::string> tail = {"-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le",
                                               "-ac:0", std::to_string(channels1), "-ac:1", std::to_string(channels2)};
        first.insert(first.end(), tail.begin(), tail.end());
        first.insert(first.end(), flags.begin(), flags.end());
        return first;
    };
    // Clears the default mark on the first track and sets it on the second.
    const std::vector<std::string> second_is_default = {"-disposition:a:0", "0", "-disposition:a:1", "default"};
    struct { std::string path; int channels, sample_rate; } cases[] = {
        // The ffmpeg tool flags the first track as the default.
        {make(two_streams(mono_22050, stereo_48000, 1, 2, {}), "mono-then-stereo.mkv"), 1, 22050},
        {make(two_streams(stereo_48000, mono_22050, 2, 1, {}), "stereo-then-mono.mkv"), 2, 48000},
        {make(two_streams(mono_22050, stereo_48000, 1, 2, second_is_default), "second-default.mkv"), 2, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        open_input_slot(0, c.path.c_str());
        ASSERT_TRUE(input_slot_table[0]);
        // The default-marked track decides the values: in second-default.mkv the mono 22050 track
        // comes first, yet 2 channels and 48000 are expected.
        EXPECT_EQ(c.channels, parameters(0).audio_channels);
        EXPECT_EQ(c.sample_rate, parameters(0).audio_sample_rate);
        // Emptying slot 0 lets the next case open into it.
        input_slot_table[0].reset();
    }
}

TEST_F(OpenInputTest, TheAspectIsTheSampleAspectTimesWidthOverHeight) {
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1",
                                              "-c:v", "mpeg4"};
    auto with_filter = [&](const std::string& filter) {
        std::vector<std::string> args = picture;
        args.insert(args.end(), {"-vf", filter});
        return args;
    };
    // The expected aspect is the sample aspect times 640/360, e.g. setsar=2 gives 2 × 640 / 360,
    // about 3.556.
    struct { std::string path; float aspect; } cases[] = {
        {make(with_filter("setsar=1"), "square.avi"), 640.0f / 360.0f},
        {make(with_filter("setsar=2"), "wide.avi"), 2.0f * 640.0f / 360.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        open_input_slot(0, c.path.c_str());
        ASSERT_TRUE(input_slot_table[0]);
        // A tolerance of 1e-4 leaves room for the float rounding in the stored ratio.
        EXPECT_NEAR(c.aspect, parameters(0).frame_aspect_ratio, 1e-4);
        input_slot_table[0].reset();
    }
}

// A raw picture reader shows any file's bytes as pictures once it is told a
// size: it is no container the server serves, whatever the inputs opened
// before it were.
TEST_F(OpenInputTest, ARawPictureFileIsNotOpenedEvenAfterAnInputOfItsSizeAndFormat) {
    // A 64x48 MPEG-4 clip of the same size and source as the raw file that follows.
    const std::string picture = make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "mpeg4"},
                                     "frames.avi");
    // Bare yuv420p frames with no container, written under a .yuv name.
    const std::string path = make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-f", "rawvideo",
                                   "-pix_fmt", "yuv420p"},
                                  "frames.yuv");
    // Opening the real clip first into slot 1 means a size and format are already known before the
    // raw file is tried.
    open_input_slot(1, picture.c_str());
    ASSERT_TRUE(input_slot_table[1]);
    open_input_slot(0, path.c_str());
    // The raw file still leaves slot 0 empty, and it posts no message.
    EXPECT_FALSE(input_slot_table[0]);
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(OpenInputTest, AMessageReachesTheDialogCutToItsBufferAndStopsTheTranscode) {
    // The message takes printf-style arguments, e.g. "%s: %d\n" with "short" and 7 gives "short:
    // 7\n".
    post_transcoder_message("%s: %d\n", "short", 7);
    post_transcoder_message("%s", std::string(3000, 'm').c_str());
    const std::vector<std::string> texts = posted_texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("short: 7\n", texts[0]);
    // Of the 3000 characters, 2047 reach the dialog.
    EXPECT_EQ(std::string(2047, 'm'), texts[1]);
    EXPECT_TRUE(stop_set());

    // The stop event is cleared first, so the check below sees only what this post sets.
    g_pMainDlg = nullptr;  // before the dialog exists: only the stop event
    transcode_stop_event.reset();
    post_transcoder_message("early");
    // Without a dialog, posting still sets the stop event.
    EXPECT_TRUE(stop_set());
}

}  // namespace
