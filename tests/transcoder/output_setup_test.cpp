// The output set-up: codec choice by name, the streams an input gets, the
// encoder tuning reaching today's encoder, and the side file.

#include <gtest/gtest.h>

#include <filesystem>

extern "C" {
#include <libavutil/opt.h>
}

#include "tests/support/media_clips.h"
#include "tests/transcoder/stream_fixture.h"
#include "transcoder/output_setup.h"
#include "transcoder/transcoder.h"

namespace {

// avformat_close_input takes the pointer's address, so the deleter closes its own copy of the
// pointer.
struct input_deleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using input_holder = std::unique_ptr<AVFormatContext, input_deleter>;

// Opens and probes a clip; it gives nullptr when either step fails.
input_holder open_clip(const std::string& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    // Held before the probe, so a failed probe closes the input when the function returns.
    input_holder held(input);
    if (avformat_find_stream_info(input, nullptr) < 0)
        return nullptr;
    return held;
}

// Runs the job's output set-up for an input into output_. options_ persists between calls and
// set_up writes codec ids into it, so tests that loop reset it themselves.
class OutputSetupTest : public StreamStateFixture {
protected:
    // The job's set-up for one input, as the thread does it, into output_.
    bool set_up(AVFormatContext* input, const std::string& name) {
        // The previous output is dropped before the next is made, so at most one exists at a time.
        output_.reset();
        // Every set-up uses a 480x272 frame, MP3 at 44100 Hz in stereo, and MPEG-4 video; the
        // codec ids are written into options_.
        set_frame_size(options_, "480x272");
        EXPECT_TRUE(select_codec(&options_.audio_codec_id, AVMEDIA_TYPE_AUDIO, "mp3"));
        EXPECT_TRUE(select_codec(&options_.video_codec_id, AVMEDIA_TYPE_VIDEO, "mpeg4"));
        options_.audio_sample_rate = 44100;
        options_.audio_channels = 2;
        // A true result does not mean an output exists: the subtitle-only test gets true with
        // output_ left empty.
        return open_output_file(name.c_str(), options_, input, output_);
    }
    bool set_up(AVFormatContext* input) { return set_up(input, side_file()); }

    std::string side_file() const { return folder_->file("output.avi"); }

    transcode_options_record options_;
    std::unique_ptr<output_file> output_;
};

// select_codec stores the codec id; find_output_encoder then chooses the encoder by that id, e.g.
// MP3 gives libmp3lame.
TEST_F(OutputSetupTest, CodecNamesResolveToLameAndTheNativeMpeg4Encoder) {
    int audio = 0, video = 0;
    ASSERT_TRUE(select_codec(&audio, AVMEDIA_TYPE_AUDIO, "mp3"));
    ASSERT_TRUE(select_codec(&video, AVMEDIA_TYPE_VIDEO, "mpeg4"));
    EXPECT_EQ(audio, AV_CODEC_ID_MP3);
    EXPECT_EQ(video, AV_CODEC_ID_MPEG4);
    EXPECT_STREQ(find_output_encoder(AV_CODEC_ID_MP3)->name, "libmp3lame");
    EXPECT_STREQ(find_output_encoder(AV_CODEC_ID_MPEG4)->name, "mpeg4");
    EXPECT_TRUE(posted_texts().empty());

    // The sentinel 42 shows that both failed selects leave the target unwritten, and that each
    // posts its own "Unknown codec" message.
    int untouched = 42;
    EXPECT_FALSE(select_codec(&untouched, AVMEDIA_TYPE_AUDIO, "mpeg4")) << "the type must match too";
    EXPECT_FALSE(select_codec(&untouched, AVMEDIA_TYPE_VIDEO, "MPEG4")) << "names are case-sensitive";
    EXPECT_EQ(untouched, 42);
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"Unknown codec 'mpeg4'\n", "Unknown codec 'MPEG4'\n"}));
}

TEST_F(OutputSetupTest, FrameSizeMessages) {
    set_frame_size(options_, "480x272");
    EXPECT_EQ(options_.frame_width, 480);
    EXPECT_EQ(options_.frame_height, 272);
    // The failing sizes "nonsense" and "481x272" each post a message, yet the odd width 481 is
    // still stored.
    set_frame_size(options_, "nonsense");
    set_frame_size(options_, "481x272");
    EXPECT_EQ(options_.frame_width, 481) << "the odd size stays stored";
    EXPECT_EQ(posted_texts(),
              (std::vector<std::string>{"Incorrect frame size\n", "Frame size must be a multiple of 2\n"}));
}

TEST_F(OutputSetupTest, TheInputDecidesWhichStreamsTheOutputGets) {
    struct Case {
        std::string clip;
        std::vector<AVMediaType> streams;
    };
    std::string silent = folder_->file("silent.mp4");
    // The -an flag leaves this clip with pictures and no sound.
    ASSERT_TRUE(test_support::make_clip(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-an", "-c:v", "mpeg4"}, silent));
    const Case cases[] = {
        {test_support::test_clip(test_support::clip_kind::mpeg4_mp3_avi), {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
        {test_support::test_clip(test_support::clip_kind::wav_audio), {AVMEDIA_TYPE_AUDIO}},
        // Pictures without sound still get an audio stream, to be fed silence.
        {silent, {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        // The options are reset for each case, because the previous set-up cleared the codec ids.
        options_ = transcode_options_record{};
        input_holder input = open_clip(c.clip);
        ASSERT_TRUE(input);
        ASSERT_TRUE(set_up(input.get()));
        ASSERT_TRUE(output_);
        AVFormatContext* output = output_->context.get();
        // The output gets video first and then audio, in the same order as its encoders.
        ASSERT_EQ(output->nb_streams, c.streams.size());
        for (size_t i = 0; i < c.streams.size(); ++i) {
            EXPECT_EQ(output->streams[i]->codecpar->codec_type, c.streams[i]);
            EXPECT_EQ(output_->encoders[i]->codec_type, c.streams[i]);
        }
        // An added stream resets its codec id to 0: with two streams the video id is 0, while the
        // audio-only clip keeps the MPEG-4 id.
        EXPECT_EQ(options_.video_codec_id, c.streams.size() == 2 ? 0 : AV_CODEC_ID_MPEG4)
            << "only a stream that was added resets its codec id";
        EXPECT_EQ(options_.audio_codec_id, 0);
        EXPECT_TRUE(posted_texts().empty());
    }
}

TEST_F(OutputSetupTest, AnInputWithNeitherStreamRegistersNoOutput) {
    // A subtitle-only input.
    std::string path = folder_->file("only.srt");
    {
        // Writes a one-cue SubRip file, an input with no audio or video.
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("1\n00:00:01,000 --> 00:00:02,000\nhello\n\n", f);
        std::fclose(f);
    }
    input_holder input = open_clip(path);
    ASSERT_TRUE(input);
    // The set-up returns true yet registers no output, and it posts one message.
    EXPECT_TRUE(set_up(input.get()));
    EXPECT_FALSE(output_);
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"No audio or video streams available\n"});
}

TEST_F(OutputSetupTest, TheSideFileIsCreatedOrTruncatedAndNeverWritten) {
    {
        // The old contents let the test show that the side file is truncated.
        FILE* f = std::fopen(side_file().c_str(), "w");
        std::fputs("old contents", f);
        std::fclose(f);
    }
    input_holder input = open_clip(test_support::test_clip(test_support::clip_kind::wav_audio));
    ASSERT_TRUE(set_up(input.get()));
    // Dropping the output first means the file size is read only after the output is released.
    output_.reset();
    ASSERT_TRUE(std::filesystem::exists(side_file()));
    // A size of 0 shows that the old contents are gone and nothing was written.
    EXPECT_EQ(std::filesystem::file_size(side_file()), 0u);
}

TEST_F(OutputSetupTest, ASideFileThatCannotBeMadeLeavesTheOutputWhole) {
    // Tests run as root, whom a read-only folder does not stop: these names
    // cannot be opened for writing by anyone.
    std::filesystem::create_directory(side_file());
    const std::string names[] = {
        side_file(),                                 // a folder is in the way
        folder_->file("no-such-folder/output.avi"),  // the folder is gone
    };
    input_holder input = open_clip(test_support::test_clip(test_support::clip_kind::mpeg4_mp3_avi));
    ASSERT_TRUE(input);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Each name still gives a true result and an output with both streams but no I/O context.
        ASSERT_TRUE(set_up(input.get(), name));
        EXPECT_TRUE(posted_texts().empty()) << "a message would stop the stream";
        ASSERT_TRUE(output_);
        EXPECT_EQ(output_->context->nb_streams, 2u);
        EXPECT_EQ(output_->context->pb, nullptr);
    }
    output_.reset();
    // The folder placed in the way is left as it was.
    EXPECT_TRUE(std::filesystem::is_directory(side_file())) << "what is in the way stays";
}

TEST_F(OutputSetupTest, EveryTuningValueReachesTheMpeg4Encoder) {
    // Each tuning value is applied to a fresh MPEG-4 context; a negative result means this build
    // rejects that option or its value.
    for (const encoder_option& option : video_tuning_options()) {
        codec_context_ptr encoder(avcodec_alloc_context3(find_output_encoder(AV_CODEC_ID_MPEG4)));
        EXPECT_GE(av_opt_set(encoder.get(), option.name, option.value.c_str(), AV_OPT_SEARCH_CHILDREN), 0)
            << option.name << " is not a setting of this release";
    }
}

TEST_F(OutputSetupTest, VideoEncoderSettings) {
    input_holder input = open_clip(test_support::test_clip(test_support::clip_kind::mpeg4_mp3_avi));
    ASSERT_TRUE(input);
    // The rate 30000/1001 is expected back inverted, as a time base of 1001/30000.
    options_.frame_rate = 30000;
    options_.frame_rate_base = 1001;
    options_.frame_aspect_ratio = 16.0f / 9.0f;
    // RGB24 is expected to be replaced by YUV420P.
    options_.frame_pix_fmt = AV_PIX_FMT_RGB24;  // not an MPEG-4 format
    options_.video_bit_rate = 400000;
    options_.audio_bit_rate = 96000;  // not the record's default
    ASSERT_TRUE(set_up(input.get()));
    ASSERT_TRUE(output_);
    AVCodecContext* video = output_->encoders[0].get();
    EXPECT_EQ(video->width, 480);
    EXPECT_EQ(video->height, 272);
    EXPECT_EQ(video->time_base.num, 1001);
    EXPECT_EQ(video->time_base.den, 30000);
    EXPECT_EQ(video->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(video->bit_rate, 400000);
    EXPECT_EQ(video->gop_size, 12);
    EXPECT_EQ(video->max_b_frames, 0);
    // The display aspect carries over: 16:9 on 480x272 is a sample aspect of 16/9 x 272/480.
    EXPECT_NEAR(av_q2d(video->sample_aspect_ratio), 16.0 / 9.0 * 272.0 / 480.0, 0.005);
    // The ratio must be kept in small terms, with a numerator no larger than 255.
    EXPECT_LE(video->sample_aspect_ratio.num, 255);
    int64_t lmin = 0;
    ASSERT_GE(av_opt_get_int(video, "lmin", AV_OPT_SEARCH_CHILDREN, &lmin), 0);
    // 236 is expected, as a value that comes from the tuning options.
    EXPECT_EQ(lmin, 236);
    uint8_t* equation = nullptr;
    ASSERT_GE(av_opt_get(video, "rc_eq", AV_OPT_SEARCH_CHILDREN, &equation), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(equation), "tex^qComp");
    // av_opt_get allocates the string, so it is released with av_free.
    av_free(equation);

    AVCodecContext* audio = output_->encoders[1].get();
    EXPECT_EQ(audio->sample_rate, 44100);
    EXPECT_EQ(audio->ch_layout.nb_channels, 2);
    EXPECT_EQ(audio->bit_rate, 96000);
    EXPECT_EQ(avcodec_open2(audio, find_output_encoder(AV_CODEC_ID_MP3), nullptr), 0);
    // Once the MP3 encoder is opened it reports 1152 samples a frame.
    EXPECT_EQ(audio->frame_size, 1152);
    EXPECT_EQ(avcodec_open2(video, find_output_encoder(AV_CODEC_ID_MPEG4), nullptr), 0);
}

}  // namespace
