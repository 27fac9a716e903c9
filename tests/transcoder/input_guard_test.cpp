// What an input may be and how long its calls may hold: the served containers
// open and no other reader runs on a file (text, pictures, playlists,
// references); a live playlist, the demuxer that waits longest, shows that
// every blocking call on an input ends at its bound, at the stop event and at
// the program's end, also under a running job.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "stream/stream_state.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"
#include "tests/support/wait.h"
#include "tests/transcoder/stream_fixture.h"
#include "transcoder/ffmpeg_ptr.h"
#include "transcoder/input_guard.h"
#include "transcoder/transcoder.h"

using test_support::eventually;

namespace {

using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Past a bound of a few hundred milliseconds a call ends well within this.
constexpr double PROMPT_END_S = 5;
constexpr int64_t SHORT_LIMIT_MS = 300;
// Longer than any test waits: only what the test does ends the call.
constexpr int64_t LONG_LIMIT_MS = 600000;

// Lavfi sources of one second, tiny.
std::vector<std::string> pictures_and_sound() {
    return {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
}
std::vector<std::string> sound() {
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
}
std::vector<std::string> one_picture() {
    return {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"};
}
std::vector<std::string> with(std::vector<std::string> source, const std::vector<std::string>& more) {
    source.insert(source.end(), more.begin(), more.end());
    return source;
}

// A condition for eventually(): the count has not moved for a while, as when
// the thread that makes it waits in a read.
constexpr auto STILL_FOR = std::chrono::milliseconds(300);
auto stands_still(const std::atomic<int>& count) {
    return [&count, last = -1, since = steady_clock::now()]() mutable {
        const int now = count.load();
        if (now != last) {
            last = now;
            since = steady_clock::now();
        }
        return now > 0 && steady_clock::now() - since >= STILL_FOR;
    };
}

class InputGuardTest : public StreamStateFixture {
protected:
    void TearDown() override {
        StreamStateFixture::TearDown();
        input_open_limit_ms = INPUT_OPEN_LIMIT_MS;
        input_stall_limit_ms = INPUT_STALL_LIMIT_MS;
        slot_free_wait_ms = SLOT_FREE_WAIT_MS;
        stop_poll_limit = STOP_POLL_LIMIT;
    }

    std::string make(const std::vector<std::string>& args, const std::string& name) {
        const std::string path = folder_->file(name);
        if (!test_support::make_clip(args, path))
            ADD_FAILURE() << "ffmpeg could not make " << name;
        return path;
    }

    std::string write(const std::string& name, const std::string& text) {
        test_support::write_text(folder_->file(name), text);
        return folder_->file(name);
    }

    // A live playlist of one transport-stream segment of the given seconds:
    // a reader waits an hour for its next segment, and again after that.
    std::string live_playlist(const std::string& name, double seconds) {
        const std::string segment = name + ".ts";
        make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=" + std::to_string(seconds), "-c:v",
              "mpeg4", "-f", "mpegts"},
             segment);
        return write(name, "#EXTM3U\n#EXT-X-TARGETDURATION:3600\n#EXTINF:" + std::to_string(seconds) + ",\n" +
                               segment + "\n");
    }

    // The playlist through the guard, its reader let in as the test's own choice.
    static input_ptr open_playlist(const std::string& path) {
        return open_guarded_input(path, nullptr, "hls,mpegts");
    }

    // Reads the input under the guard until a read fails: that read's result.
    static int read_to_the_end(AVFormatContext* input, std::atomic<int>& packets) {
        packet_ptr packet(av_packet_alloc());
        for (;;) {
            const int read = read_input_packet(input, packet.get());
            if (read < 0)
                return read;
            av_packet_unref(packet.get());
            ++packets;
        }
    }
};

TEST_F(InputGuardTest, TheServedContainersOpenAndNoOtherReaderRunsOnAFile) {
    const std::string clip = make(with(pictures_and_sound(), {"-c:v", "mpeg4", "-c:a", "libmp3lame"}), "clip.avi");
    const struct {
        const char* name;
        std::vector<std::string> recipe;  // empty: the file is written below
        bool opens;
    } cases[] = {
        {"clip.mp4", with(pictures_and_sound(), {"-c:v", "mpeg4", "-c:a", "aac"}), true},
        {"clip.mov", with(pictures_and_sound(), {"-c:v", "mpeg4", "-c:a", "aac"}), true},
        {"apple.m4v", with(pictures_and_sound(), {"-c:v", "mpeg4", "-c:a", "aac", "-f", "mp4"}), true},
        {"raw.m4v", with(pictures_and_sound(), {"-c:v", "mpeg4", "-an", "-f", "m4v"}), true},
        {"song.m4a", with(sound(), {"-c:a", "aac", "-f", "ipod"}), true},
        {"program.mpg", with(pictures_and_sound(), {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg"}), true},
        {"elementary.mpg", with(pictures_and_sound(), {"-c:v", "mpeg2video", "-an", "-f", "mpeg2video"}), true},
        {"dvd.vob", with(pictures_and_sound(), {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}), true},
        {"clip.ts", with(pictures_and_sound(), {"-c:v", "mpeg2video", "-c:a", "mp2"}), true},
        {"clip.m2ts", with(pictures_and_sound(), {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts",
                                                  "-mpegts_m2ts_mode", "1"}),
         true},
        {"clip.mkv", with(pictures_and_sound(), {"-c:v", "mpeg4", "-c:a", "libmp3lame"}), true},
        {"clip.webm", with(pictures_and_sound(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"}),
         true},
        {"clip.wmv", with(pictures_and_sound(), {"-c:v", "wmv2", "-c:a", "wmav2"}), true},
        {"song.wma", with(sound(), {"-c:a", "wmav2"}), true},
        {"song.mp3", with(sound(), {"-c:a", "libmp3lame"}), true},
        {"song.wav", with(sound(), {"-c:a", "pcm_s16le"}), true},
        {"song.flac", with(sound(), {"-c:a", "flac"}), true},
        {"song.ogg", with(sound(), {"-c:a", "libvorbis"}), true},
        {"song.opus", with(sound(), {"-c:a", "libopus"}), true},
        // A podcast's AAC episode stored under the extension its type gave.
        {"episode.mpg", with(sound(), {"-c:a", "aac", "-f", "adts"}), true},
        {"clip.flv", with(pictures_and_sound(), {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}), true},
        // Readers of what is no media, under served extensions and under their own.
        {"passport.avi", with(one_picture(), {"-c:v", "png", "-f", "image2"}), false},
        {"photo.mpg", with(one_picture(), {"-c:v", "mjpeg", "-f", "image2"}), false},
        {"animation.mov", with(one_picture(), {"-f", "gif"}), false},
        {"notes.txt", {}, false},
        {"captions.mkv", {}, false},
        {"tags.mp3", {}, false},
        {"talk.mp4", {}, false},
        {"episode.mp3", {}, false},
    };
    const std::string notes = "user=alice password=hunter2\n";
    std::string long_notes;
    for (int i = 0; i < 200; ++i)
        long_notes += notes;
    write("notes.txt", long_notes);
    write("captions.mkv", "1\n00:00:00,000 --> 00:00:01,000\n" + notes + "\n");
    write("tags.mp3", ";FFMETADATA1\ntitle=" + notes);
    write("talk.mp4", "ffconcat version 1.0\nfile clip.avi\n");
    write("episode.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.avi\n#EXT-X-ENDLIST\n");
    ASSERT_FALSE(clip.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.recipe.empty() ? folder_->file(c.name) : make(c.recipe, c.name);
        open_input_slot(0, path.c_str());
        EXPECT_EQ(bool(input_slot_table[0]), c.opens);
        if (input_slot_table[0]) {
            EXPECT_TRUE(input_slot_table[0]->facts.has_audio || input_slot_table[0]->facts.has_video);
        }
        input_slot_table[0].reset();
    }
    EXPECT_TRUE(posted_texts().empty());
}

// The open of an input is one of the calls the guard ends: past its deadline,
// or at the program's end, nothing of the input is kept.
TEST_F(InputGuardTest, AnOpenCutShortKeepsNothing) {
    const std::string& clip = test_support::test_clip(test_support::clip_kind::mpeg4_mp3_avi);
    open_input_slot(0, clip.c_str());
    ASSERT_TRUE(input_slot_table[0]) << "the clip opens in its time";
    input_slot_table[0].reset();
    {
        const inputs_abandoned ending;
        open_input_slot(0, clip.c_str());
        EXPECT_FALSE(input_slot_table[0]) << "at the program's end";
    }
    input_open_limit_ms = 0;
    open_input_slot(0, clip.c_str());
    EXPECT_FALSE(input_slot_table[0]) << "past the deadline";
}

TEST_F(InputGuardTest, AnOpenHeldByALivePlaylistEndsAtItsDeadline) {
    // One picture: the probe reads past it and waits for the next segment.
    const std::string playlist = live_playlist("live.m3u8", 0.04);
    input_open_limit_ms = SHORT_LIMIT_MS;
    const auto start = steady_clock::now();
    const input_watch watch = input_watch::for_open();
    input_ptr input = open_playlist(playlist);
    if (input)
        avformat_find_stream_info(input.get(), nullptr);
    EXPECT_LT(seconds_since(start), PROMPT_END_S);
    EXPECT_TRUE(watch.cut_short());
}

TEST_F(InputGuardTest, AReadHeldByALivePlaylistEndsTheInputAtTheStallLimit) {
    input_ptr input = open_playlist(live_playlist("live.m3u8", 2));
    ASSERT_TRUE(input);
    ASSERT_EQ(avformat_find_stream_info(input.get(), nullptr), 0);
    input_stall_limit_ms = SHORT_LIMIT_MS;
    std::atomic<int> packets{0};
    const auto start = steady_clock::now();
    EXPECT_EQ(read_to_the_end(input.get(), packets), AVERROR_EOF);
    EXPECT_LT(seconds_since(start), PROMPT_END_S);
    EXPECT_GE(packets.load(), 50) << "every picture of the segment was read first";
}

TEST_F(InputGuardTest, TheStopEventAndTheProgramsEndEndAHeldReadAtOnce) {
    const std::string playlist = live_playlist("live.m3u8", 2);
    input_stall_limit_ms = LONG_LIMIT_MS;
    for (const bool program_ends : {false, true}) {
        SCOPED_TRACE(program_ends ? "the program's end" : "the stop event");
        transcode_stop_event.reset();
        input_ptr input = open_playlist(playlist);
        ASSERT_TRUE(input);
        ASSERT_EQ(avformat_find_stream_info(input.get(), nullptr), 0);
        std::atomic<int> packets{0};
        std::atomic<int> result{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            result = read_to_the_end(input.get(), packets);
            done = true;
        });
        // The segment's pictures are read but for the last ones, which the
        // reader holds until it knows where they end: it waits for more.
        EXPECT_TRUE(eventually(stands_still(packets)));
        const auto start = steady_clock::now();
        std::unique_ptr<inputs_abandoned> ending;
        if (program_ends)
            ending = std::make_unique<inputs_abandoned>();
        else
            transcode_stop_event.set();
        const bool ended = eventually([&] { return done.load(); }, int(PROMPT_END_S));
        EXPECT_TRUE(ended);
        EXPECT_LT(seconds_since(start), PROMPT_END_S);
        if (!ended)
            transcode_stop_event.close();  // a closed stop event counts as set: the reader can be joined
        reader.join();
        EXPECT_EQ(result.load(), AVERROR_EOF);
    }
}

// A job whose input holds its read: a stop ends the job at once, and without
// one the input ends at the stall limit as any input ends, its pictures
// encoded to the last and no error reported.
TEST_F(InputGuardTest, AJobOnALivePlaylistStopsAtOnceOrEndsAtTheStallLimit) {
    const std::string playlist = live_playlist("live.m3u8", 2);
    slot_free_wait_ms = 1;  // nobody takes the packets: they are dropped
    stop_poll_limit = int(PROMPT_END_S * 1000 / STOP_POLL_INTERVAL_MS);
    int held_at = 0;  // packets written when the read was held
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "left to run");
        input_stall_limit_ms = stopped ? LONG_LIMIT_MS : SHORT_LIMIT_MS;
        reset_slot_events();
        transcode_stop_event.reset();
        video_packets_written = 0;
        input_slot_table[3] = std::make_shared<opened_input>(open_playlist(playlist));
        ASSERT_TRUE(input_slot_table[3]->context);
        ASSERT_TRUE(start_transcode_job(job_settings(3, "25.00", 450000)));
        if (stopped) {
            // Every picture the job makes before the segment's end is
            // written: its read now waits for the next segment.
            ASSERT_TRUE(eventually(stands_still(video_packets_written)));
            held_at = video_packets_written.load();
            const auto start = steady_clock::now();
            EXPECT_TRUE(StopRunningTranscode(true));
            EXPECT_LT(seconds_since(start), PROMPT_END_S);
        } else {
            EXPECT_EQ(platform::wait_for_one(transcode_output_ended_event, int64_t(PROMPT_END_S * 1000)), 0);
            EXPECT_GT(video_packets_written.load(), held_at) << "the pictures the reader held came too";
            EXPECT_TRUE(posted_texts().empty()) << "an input that stalls ends as any input ends";
            EXPECT_TRUE(StopRunningTranscode(true));
        }
        EXPECT_EQ(transcode_running.load(), 0);
    }
}

}  // namespace
