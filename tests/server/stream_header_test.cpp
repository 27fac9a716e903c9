// "stream2header": the timing arithmetic as a table, the 56 header bytes, and
// the command over a real socket on clips made by the ffmpeg tool.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/server_thread.h"
#include "server/stream_header.h"
#include "stream/stream_state.h"
#include "tests/support/media_clips.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/pmp_reader.h"

using test_support::TempDir;
using test_support::TestServer;

namespace {

// Microseconds in a second. Every duration and offset in these tests is in microseconds, so 60 *
// SECOND is one minute.
constexpr int64_t SECOND = 1000000;

// One row of the video timing table: the inputs to video_stream_timing (rate num/den, divider,
// duration, start offset), then each field it is expected to return.
struct timing_case {
    const char* label;
    int num, den;
    float divider;
    int64_t duration, offset;
    int32_t frames, scale, rate, max_audio_frames;
    int64_t video_frame;
    const char* text;
};

TEST(PmpTiming, VideoStreamsFollowTheRateAndTheDivider) {
    // In each row the expected rate over scale is the rate the stream is sent at: 600/24 = 25, and
    // 720/30 = 24 for 30/1 divided by 1.25. The frame count is that rate times the seconds left
    // after the offset, so the infinite duration gives 5 h × 3600 × 25 = 450000. Below five a
    // second the rate is multiplied by the smallest whole number that reaches five, so 4/1 becomes
    // 8 and 25/1 divided by 6 becomes 8.33.
    const timing_case cases[] = {
        {"25/1 fps, 60 s", 25, 1, 1.0f, 60 * SECOND, 0, 1500, 24, 600, 2, 40000, "25.00"},
        {"30000/1001 fps, 60 s", 30000, 1001, 1.0f, 60 * SECOND, 0, 1798, 1001, 30000, 2, 33366, "29.97"},
        {"25/1 fps, divider 2.0", 25, 1, 2.0f, 60 * SECOND, 0, 750, 48, 600, 4, 80000, "12.50"},
        {"25/1 fps, infinite", 25, 1, 1.0f, INFINITE_STREAM_DURATION_US, 0, 450000, 24, 600, 2, 40000, "25.00"},
        {"24000/1001 fps", 24000, 1001, 1.0f, 60 * SECOND, 0, 1438, 1001, 24000, 2, 41708, "23.98"},
        {"24000/1001 fps, divider 1.5", 24000, 1001, 1.5f, 60 * SECOND, 0, 959, 1501, 24000, 3, 62562, "15.98"},
        {"30/1 fps, divider 1.25", 30, 1, 1.25f, 60 * SECOND, 0, 1440, 30, 720, 2, 41666, "24.00"},
        {"25/1 fps, 30 s start offset", 25, 1, 1.0f, 60 * SECOND, 30 * SECOND, 750, 24, 600, 2, 40000, "25.00"},
        // Nothing left to send rather than a negative or wrapped count.
        {"offset past the end", 25, 1, 1.0f, 10 * SECOND, 20 * SECOND, 0, 24, 600, 2, 40000, "25.00"},
        {"offset at the end", 25, 1, 1.0f, 10 * SECOND, 10 * SECOND, 0, 24, 600, 2, 40000, "25.00"},
        {"offset of the largest time", 25, 1, 1.0f, 10 * SECOND, INT64_MAX, 0, 24, 600, 2, 40000, "25.00"},
        {"offset past five hours", 25, 1, 1.0f, INFINITE_STREAM_DURATION_US, 99999999 * SECOND, 0, 24, 600, 2,
         40000, "25.00"},
        // A divider no client should send counts as 1.0 instead of dividing by zero.
        {"divider 0", 25, 1, 0.0f, 60 * SECOND, 0, 1500, 24, 600, 2, 40000, "25.00"},
        // A stream without a usable rate is taken at 25/1.
        {"rate 0/0", 0, 0, 1.0f, 60 * SECOND, 0, 1500, 24, 600, 2, 40000, "25.00"},
        // Slower than five pictures a second: each picture counts as several frames.
        {"1/1 fps, 30 s: five frames a picture", 1, 1, 1.0f, 30 * SECOND, 0, 150, 24, 120, 8, 200000, "5.00"},
        {"1/2 fps, 30 s: ten frames a picture", 1, 2, 1.0f, 30 * SECOND, 0, 150, 48, 240, 8, 200000, "5.00"},
        {"4/1 fps: two frames a picture", 4, 1, 1.0f, 30 * SECOND, 0, 240, 24, 192, 5, 125000, "8.00"},
        {"5/1 fps: as it is", 5, 1, 1.0f, 60 * SECOND, 0, 300, 24, 120, 8, 200000, "5.00"},
        {"25/1 fps, divider 6: two frames a picture", 25, 1, 6.0f, 60 * SECOND, 0, 500, 144, 1200, 5, 120000,
         "8.33"},
        // A divider no dialog offers on a huge den: the raised rate would not fit
        // 32 bits, so the stream is taken at 25/1 and raised from there.
        {"huge den and divider", 30000000, 10000000, 40000.0f, 60 * SECOND, 0, 300, 960000, 4800000, 8, 200000,
         "5.00"},
    };
    for (const timing_case& c : cases) {
        // Labels each row so that a failed expectation names the case it came from.
        SCOPED_TRACE(c.label);
        const pmp_stream_timing t = video_stream_timing(c.num, c.den, c.divider, c.duration, c.offset);
        EXPECT_EQ(c.frames, t.frame_count);
        EXPECT_EQ(c.scale, t.scale);
        EXPECT_EQ(c.rate, t.rate);
        // In every row this is the picture duration over the 26122 us audio frame the socket test
        // expects, rounded up: 40000/26122 ≈ 1.53 gives 2, and 80000/26122 ≈ 3.06 gives 4.
        EXPECT_EQ(c.max_audio_frames, t.max_audio_frames);
        // A picture's duration in whole microseconds: 1001/30000 s is about 33366.7 us and is
        // expected as 33366.
        EXPECT_EQ(c.video_frame, t.video_frame_duration);
        EXPECT_EQ(c.text, t.frame_rate_text);
    }
}

TEST(PmpTiming, AudioOnlyStreamsCountTwelveFramesASecond) {
    // Audio-only timing takes no rate. Each row gives only the duration, the offset and the count,
    // which is twelve per second left: (60 − 30) s × 12 = 360, and five hours is 18000 × 12 =
    // 216000.
    const struct { int64_t duration, offset; int32_t frames; } cases[] = {
        {60 * SECOND, 0, 720},
        {60 * SECOND, 30 * SECOND, 360},
        {INFINITE_STREAM_DURATION_US, 0, 216000},
        {999999, 0, 11},  // truncated, not rounded
        {20 * SECOND, 3599 * SECOND, 0},
        {20 * SECOND, INT64_MAX, 0},
    };
    for (const auto& c : cases) {
        const pmp_stream_timing t = audio_only_timing(c.duration, c.offset);
        EXPECT_EQ(c.frames, t.frame_count);
        EXPECT_EQ(1, t.scale);
        EXPECT_EQ(12, t.rate);
        EXPECT_EQ(4, t.max_audio_frames);
        // One second over the fixed rate of 12, truncated to 83333.
        EXPECT_EQ(83333, t.video_frame_duration);
        EXPECT_EQ("12", t.frame_rate_text);
    }
}

TEST(PmpTiming, AHugeDurationSaturatesTheCountInsteadOfWrapping) {
    // 2^40 us of 25/1 video: 27487790 frames, well inside 32 bits; 2^52 us is not.
    EXPECT_EQ(27487790, video_stream_timing(25, 1, 1.0f, int64_t{1} << 40, 0).frame_count);
    // 2^52 us of 25/1 video is about 1.1e11 frames, far above INT32_MAX, so the count is clamped
    // to INT32_MAX and not wrapped to a smaller or negative value.
    EXPECT_EQ(INT32_MAX, video_stream_timing(25, 1, 1.0f, int64_t{1} << 52, 0).frame_count);
    // The audio-only count clamps the same way at the largest possible duration.
    EXPECT_EQ(INT32_MAX, audio_only_timing(INT64_MAX, 0).frame_count);
}

// The header as the client reads it, built field by field.
std::string header_bytes(int32_t frames, int32_t scale, int32_t rate, int32_t max_audio_frames) {
    // The thirteen fields in the order the client reads them. Only the frame count, scale, rate
    // and audio frame limit vary between these tests; the other fields are the same in every
    // expected header.
    const int32_t fields[] = {1, 0, frames, 480, 272, scale, rate, 0, 1, max_audio_frames, 1152, 44100, 1};
    // Four magic bytes and then 13 four-byte words make the 56 bytes checked against
    // PMP_HEADER_SIZE.
    std::string bytes = "pmpm";
    for (int32_t field : fields) {
        const uint32_t v = static_cast<uint32_t>(field);
        // Lowest byte first. The unsigned copy makes the shifts act on the bit pattern even for a
        // negative field.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    return bytes;
}

TEST(PmpHeader, FourteenLittleEndianWordsAfterTheMagic) {
    // 30000/1001 for 60 s, the table row that gives 1798 frames, scale 1001 and rate 30000.
    pmp_stream_timing timing = video_stream_timing(30000, 1001, 1.0f, 60 * SECOND, 0);
    uint8_t header[PMP_HEADER_SIZE];
    BuildPmpHeader(timing, header);
    const std::string expected = header_bytes(1798, 1001, 30000, 2);
    ASSERT_EQ(56u, expected.size());
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(header), sizeof header));
    // Spot-check the raw bytes of the frame count (1798 = 0x0706) and the rate.
    EXPECT_EQ(0x06, header[12]);
    // The frame count word starts at 4 + 2 × 4 = 12, so its high byte 0x07 sits at 13.
    EXPECT_EQ(0x07, header[13]);
    // The rate is the seventh word, at 4 + 6 × 4 = 28. 30000 is 0x7530, so its low byte 0x30 comes
    // first.
    EXPECT_EQ(0x30, header[28]);
    EXPECT_EQ(0x75, header[29]);
}

// The server with a media folder of clips made for these tests.
class StreamHeaderTest : public ::testing::Test {
protected:
    // Makes the clip with ffmpeg inside the media folder. On failure it records the error but
    // still returns the path, so the test goes on and fails on what follows.
    std::string make(const std::vector<std::string>& args, const std::string& name) {
        const std::string path = media_.file(name);
        if (!test_support::make_clip(args, path)) ADD_FAILURE() << "ffmpeg could not make " << name;
        return path;
    }
    // An MPEG-4 test pattern with exactly the given number of pictures at the given rate, e.g.
    // 1500 at 25 for 60 s.
    std::string video_clip(const std::string& rate, int frames, const std::string& name) {
        return make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=" + rate, "-frames:v", std::to_string(frames),
                     "-c:v", "mpeg4"},
                    name);
    }
    // A sine tone with no picture, which the tests below expect the server to treat as audio-only.
    std::string audio_clip(int seconds, const std::string& name) {
        return make({"-f", "lavfi", "-i", "sine=sample_rate=8000:duration=" + std::to_string(seconds)}, name);
    }

    // Points the server's record at the media folder, then lets the optional lambda change
    // settings. A listing of that folder is sent before any stream is opened.
    void start(const std::function<void(CVantrelDlg&)>& configure = {}) {
        server_ = std::make_unique<TestServer>([&](CVantrelDlg& record) {
            record.m_moviePaths = {media_.path()};
            if (configure) configure(record);
        });
        test_support::ListDir(port(), test_support::ListDirRequest("\\" + media_.path(), 4096));
    }
    uint16_t port() const { return server_->port(); }

    // The handle of a name in the media folder (optionally with a start time).
    int open(const std::string& name, const std::string& tail = "") {
        // Sends the clip name with .pmp appended, plus any tail such as &stime=30. A missing
        // handle fails the expectation and returns 0, which callers reject with ASSERT_GE(fd, 1).
        const auto handle = test_support::StreamOpen(port(), "streamopen filename=" + name + ".pmp" + tail);
        EXPECT_TRUE(handle.has_value());
        return handle.value_or(0);
    }
    std::string header(int fd) {
        // The server must close the connection after the header, so the reply is all it sent: 56
        // bytes, or nothing when it refuses.
        const test_support::RawReply reply = test_support::Stream2Header(port(), fd);
        EXPECT_TRUE(reply.closed);
        return reply.bytes;
    }

    // Declared before server_, so server_ is destroyed first and the folder outlives the server.
    TempDir media_{"header-media"};
    std::unique_ptr<TestServer> server_;
};

TEST_F(StreamHeaderTest, VideoAndAudioOnlyClipsGetTheHeadersOfTheExamples) {
    video_clip("25", 1500, "v25.avi");           // exactly 60 s
    video_clip("30000/1001", 1798, "v2997.avi");  // 59.993 s
    audio_clip(60, "a60.wav");
    start();
    // video_frame is the picture duration the server keeps in a global, and audio_only is the mode
    // flag it sets. The WAV row gets the twelve-a-second audio-only header, 60 × 12 = 720.
    const struct { const char* name; std::string header; int64_t video_frame; uint8_t audio_only; } cases[] = {
        {"v25.avi", header_bytes(1500, 24, 600, 2), 40000, 0},
        {"v2997.avi", header_bytes(1798, 1001, 30000, 2), 33366, 0},
        {"a60.wav", header_bytes(720, 1, 12, 4), 83333, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(c.name);
        ASSERT_GE(fd, 1);
        EXPECT_EQ(c.header, header(fd));
        EXPECT_EQ(c.video_frame, video_frame_duration.load());
        // The audio frame duration is the same 26122 us for video clips and audio-only clips.
        EXPECT_EQ(26122, audio_frame_duration.load());
        EXPECT_EQ(c.audio_only, audio_only_mode.load());
        // The frame count word of the header must equal the count the server keeps in its record.
        EXPECT_EQ(test_support::ReadLittleEndian32(c.header, 12),
                  static_cast<uint32_t>(server_->record().m_nFrameCount.load()));
    }
}

// Of two video streams the one played (the one the file flags as its default)
// gives the rate, wherever it stands.
TEST_F(StreamHeaderTest, ThePlayedVideoStreamGivesTheRate) {
    // Takes the default flag off the first video stream and puts it on the second. Without these
    // options the rows expect the first stream to be the one played.
    const std::vector<std::string> second_is_default = {"-disposition:v:0", "0", "-disposition:v:1", "default"};
    for (int flagged = 0; flagged < 2; ++flagged) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=2:rate=25",
                                         "-f", "lavfi", "-i", "testsrc2=size=64x48:duration=2:rate=30000/1001",
                                         "-map", "0", "-map", "1", "-c:v", "mpeg4"};
        if (flagged == 1)
            args.insert(args.end(), second_is_default.begin(), second_is_default.end());
        make(args, "two" + std::to_string(flagged) + ".mkv");
    }
    // These tests set the test clip extension list, and the .mkv clips are opened under it.
    start([](CVantrelDlg& record) { record.m_extensionList = test_support::CLIP_EXTENSIONS; });
    const struct { const char* name; uint32_t scale, rate; } cases[] = {
        {"two0.mkv", 24, 600},     // 25/1 first and flagged, 30000/1001 last
        {"two1.mkv", 1001, 30000}, // 30000/1001 last and flagged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = header(open(c.name));
        ASSERT_EQ(56u, bytes.size());
        // The scale and rate words sit at offsets 24 and 28. 25/1 gives 24/600 and 30000/1001
        // gives 1001/30000, so the pair shows which stream was read.
        EXPECT_EQ(c.scale, test_support::ReadLittleEndian32(bytes, 24));
        EXPECT_EQ(c.rate, test_support::ReadLittleEndian32(bytes, 28));
    }
}

TEST_F(StreamHeaderTest, AnInputWithoutVideoOrAudioGetsNoReplyAndClearsAudioOnly) {
    audio_clip(1, "a.wav");
    // A film's subtitles on their own, in a container the server serves.
    std::ofstream(media_.file("notes.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
    make({"-i", media_.file("notes.srt"), "-c:s", "srt"}, "notes.mkv");
    start([](CVantrelDlg& record) { record.m_extensionList = test_support::CLIP_EXTENSIONS; });
    // The audio-only clip is opened first, so the flag is 1 before the subtitle file. The last
    // check then shows that the refusal clears the flag, not that it was never set.
    ASSERT_EQ(56u, header(open("a.wav")).size());
    ASSERT_EQ(1, audio_only_mode.load());
    const int fd = open("notes.mkv");
    ASSERT_GE(fd, 1);
    // A file with neither video nor audio gets an empty reply and a closed connection.
    EXPECT_EQ("", header(fd));
    EXPECT_EQ(0, audio_only_mode.load());
}

TEST_F(StreamHeaderTest, DividerTwoHalvesTheFramesAndDoublesTheScale) {
    video_clip("25", 1500, "v25.avi");
    start([](CVantrelDlg& record) { record.m_fFrameRateDivider = 2.0f; });
    const int fd = open("v25.avi");
    // 1500 / 2 = 750 frames at 12.5 a second: the scale doubles to 48 over the same rate 600, and
    // a picture lasts 80000 us.
    EXPECT_EQ(header_bytes(750, 48, 600, 4), header(fd));
    EXPECT_EQ(80000, video_frame_duration.load());
}

TEST_F(StreamHeaderTest, AStartOffsetShortensTheCount) {
    audio_clip(60, "a60.wav");
    video_clip("25", 250, "v25.avi");  // 10 s
    start();
    // stime is given in seconds or as colon-separated fields. The count is what is left: (10 − 4)
    // s × 25 = 150, and (60 − 30) × 12 = 360 for the WAV.
    const struct { const char* name; const char* stime; int32_t frames; } cases[] = {
        {"a60.wav", "&stime=30", 360},
        {"a60.wav", "&stime=00:00:30", 360},
        {"v25.avi", "&stime=4", 150},
        {"v25.avi", "", 250},
        // At or past the end, however far: no frames.
        {"v25.avi", "&stime=10", 0},
        {"v25.avi", "&stime=30", 0},
        {"v25.avi", "&stime=59:59", 0},
        {"a60.wav", "&stime=99999999:00:00", 0},
        {"v25.avi", "&stime=9223372036854775807", 0},
        // Before the beginning: from the beginning.
        {"v25.avi", "&stime=-5", 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + c.stime);
        const int fd = open(c.name, c.stime);
        ASSERT_GE(fd, 1);
        EXPECT_EQ(c.frames, static_cast<int32_t>(test_support::ReadLittleEndian32(header(fd), 12)));
    }
}

TEST_F(StreamHeaderTest, AnInfiniteStreamInAnyLetterCaseCountsFiveHours) {
    const std::string path = video_clip("25", 250, "live.avi");
    // An upper-cased copy of the clip's full path. Listing it among the infinite streams still
    // marks the clip infinite, so the name match ignores letter case and the header counts 450000
    // frames.
    std::string shouted = path;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start([&](CVantrelDlg& record) { record.m_infiniteStreams = {"other.avi", shouted}; });
    EXPECT_EQ(header_bytes(450000, 24, 600, 2), header(open("live.avi")));
}

TEST_F(StreamHeaderTest, AnInputThatStatesNoLengthCountsWhatItHolds) {
    // A raw MPEG video stream states no length: its 50 pictures are counted.
    make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=2", "-c:v", "mpeg2video", "-f", "mpeg2video"},
         "camera.mpg");
    start();
    // 2 s × 25 = 50 frames, counted from the stream because the container states no duration.
    EXPECT_EQ(header_bytes(50, 24, 600, 2), header(open("camera.mpg")));
}

TEST_F(StreamHeaderTest, HandleFiftyOneAnswersOneFrameAndLeavesTheTimingAlone) {
    video_clip("25", 250, "v25.avi");
    start();
    header(open("v25.avi"));
    // Opening the clip set the picture duration to 40000 us. The request on DOWNLOADING_HANDLE
    // must leave it there.
    ASSERT_EQ(40000, video_frame_duration.load());
    // The fixed header for that handle: frame count 1, scale 1, rate 12 and one audio frame.
    EXPECT_EQ(header_bytes(1, 1, 12, 1), header(DOWNLOADING_HANDLE));
    EXPECT_EQ(40000, video_frame_duration.load());
    EXPECT_EQ(0, audio_only_mode.load());
    // Unlike the timing globals, the record's frame count follows this header and becomes 1.
    EXPECT_EQ(1, server_->record().m_nFrameCount.load());
}

TEST_F(StreamHeaderTest, NamesThatNameNothingGetNoReply) {
    video_clip("25", 25, "v25.avi");
    start();
    ASSERT_EQ(1, open("v25.avi"));
    // Only handle 1 is open. A missing fd, zero, negatives, handle 2, 52, non-numeric text and
    // both int32 extremes name nothing.
    const char* requests[] = {"stream2header", "stream2header fd=0", "stream2header fd=-3",
                              "stream2header fd=52", "stream2header fd=2", "stream2header fd=x",
                              "stream2header fd=-2147483648", "stream2header fd=2147483647"};
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const test_support::RawReply reply = test_support::SendRequest(port(), request);
        // Each bad request is still answered, by closing the connection without sending any bytes.
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ("", reply.bytes);
    }
}

// The audio bit rate of the settings is the bit rate of every MP3 frame the
// client gets, with pictures or without.
TEST_F(StreamHeaderTest, TheAudioBitRateOfTheSettingsIsTheBitRateOfTheSound) {
    constexpr int BITRATE_INDEX_96_KBITS = 7;  // of an MPEG-1 Layer III frame header
    audio_clip(2, "a.wav");
    video_clip("25", 50, "v.avi");
    start([](CVantrelDlg& record) { record.m_strAudioBitrate = "96"; });
    // Each clip is opened and read to its end through the protocol, and the MP3 frames are taken
    // from the received packets.
    for (const char* name : {"a.wav", "v.avi"}) {
        SCOPED_TRACE(name);
        const test_support::ReceivedStream received =
            test_support::OpenAndReceiveStream(port(), media_.path(), name);
        int frames = 0;
        for (const test_support::PmpPacket& packet : received.packets) {
            for (const std::string& frame : packet.audio_frames) {
                // Four bytes is the MPEG audio frame header, so anything shorter has no bit rate
                // field to read.
                ASSERT_GE(frame.size(), 4u);
                // The bit rate index is the high four bits of the third header byte.
                EXPECT_EQ(BITRATE_INDEX_96_KBITS, uint8_t(frame[2]) >> 4) << "frame " << frames;
                ++frames;
            }
        }
        // More than 20 frames from 2 s of input shows that sound was actually checked. An empty
        // stream would pass the loop without any check.
        EXPECT_GT(frames, 20);
    }
}

}  // namespace
