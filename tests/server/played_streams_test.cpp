// Which picture and sound of a file are played, and the shape they are shown
// with: files as other programs write them, streamed through the server, and
// what the received packets rebuild.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/probed_video.h"
#include "tests/server/served_clips.h"
#include "tests/support/counting_clip.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"

namespace {

constexpr uint32_t WIDTH = 480;
constexpr uint32_t HEIGHT = 272;
// The MPEG-4 sample aspects that show 480x272 at 4:3, 16:9 and 9:16.
constexpr const char* FOUR_THIRDS = "34:45";
constexpr const char* SIXTEEN_NINTHS = "136:135";
constexpr const char* PORTRAIT = "51:160";

constexpr double LOW_HZ = 440;
constexpr double HIGH_HZ = 880;
// Pitches within this of each other are one tone.
constexpr double PITCH_SLACK_HZ = 20;

std::vector<std::string> lavfi(const std::string& graph) {
    return {"-f", "lavfi", "-i", graph};
}

std::string picture(const std::string& size, const std::string& rate = "25", int seconds = 2) {
    return "testsrc2=size=" + size + ":rate=" + rate + ":duration=" + std::to_string(seconds);
}

std::string tone(double hz, int seconds = 4) {
    return "sine=frequency=" + std::to_string(int(hz)) + ":sample_rate=44100:duration=" + std::to_string(seconds);
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The number a picture of 25 a second shows at time t.
int picture_at_25(double t) {
    return int(std::floor(t * 25 + 1e-6));
}

class PlayedStreams : public ServedClips {
protected:
    // The clip made in the media folder; the test stops when ffmpeg cannot make it.
    std::string make(const std::string& name, const std::vector<std::string>& args) {
        const std::string path = media_.file(name);
        EXPECT_TRUE(test_support::make_clip(args, path)) << name;
        return path;
    }

    // The whole stream of a clip, checked for its picture size and its count,
    // rebuilt into the work folder.
    Rebuilt received(const std::string& name, uint32_t* frames = nullptr) {
        const test_support::ReceivedStream stream = this->stream(name);
        EXPECT_GT(stream.packets.size(), 10u) << name;
        EXPECT_EQ(test_support::ReadLittleEndian32(stream.header, 16), WIDTH);
        EXPECT_EQ(test_support::ReadLittleEndian32(stream.header, 20), HEIGHT);
        const uint32_t count = test_support::PmpHeaderFrameCount(stream.header);
        EXPECT_EQ(stream.packets.size(), count - 1) << "every frame the header counts is sent";
        if (frames)
            *frames = count;
        return rebuild(stream);
    }

    // The film's numbered pictures (320x180, 25 a second), made in the work folder.
    std::string film(double seconds, const std::vector<std::string>& encoding) {
        const std::string path = work_.file("film.mp4");
        test_support::CountingClip clip;
        clip.video_seconds = seconds;
        EXPECT_TRUE(test_support::MakeCountingClip(clip, path, {false, 0, encoding}));
        return path;
    }

    // The whole stream of a clip holding the film: counted at its rate, its
    // pictures in step, at its 16:9. frame_slack: frames the count may be off.
    Rebuilt received_film(const std::string& name, double seconds, uint32_t frame_slack) {
        uint32_t frames = 0;
        const Rebuilt files = received(name, &frames);
        EXPECT_NEAR(frames, seconds * 25, frame_slack) << "counted at the film's rate";
        EXPECT_EQ(test_support::SampleAspect(files.pictures), SIXTEEN_NINTHS);
        const std::vector<int> numbers = test_support::PictureNumbers(files.pictures);
        EXPECT_GE(numbers.size(), size_t(seconds * 25) - frame_slack);
        EXPECT_EQ(test_support::CountFramesOutOfStep(numbers, 25, picture_at_25), 0);
        return files;
    }
};

TEST_F(PlayedStreams, ThePictureHasTheShapePlayersShowItWith) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* sample_aspect;
    };
    const std::string four_thirds = picture("320x240", "25", 1);
    const Case cases[] = {
        // The container states square pixels; the codec states nothing.
        {"four_thirds_vp8.webm", joined({lavfi(four_thirds), {"-c:v", "libvpx", "-b:v", "500k", "-deadline", "realtime"}}),
         FOUR_THIRDS},
        {"phone_portrait_vp9.webm",
         joined({lavfi(picture("180x320", "25", 1)), {"-c:v", "libvpx-vp9", "-b:v", "500k", "-deadline", "realtime"}}),
         PORTRAIT},
        // Nobody states an aspect: square pixels, as every player shows them.
        {"four_thirds_cinepak.avi", joined({lavfi(four_thirds), {"-c:v", "cinepak"}}), FOUR_THIRDS},
        // The codec's own aspect where the container has none.
        {"wide_pixels_mpeg4.avi", joined({lavfi(four_thirds), {"-vf", "setsar=4/3", "-c:v", "mpeg4"}}),
         SIXTEEN_NINTHS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, c.args);
        const Rebuilt files = received(c.name);
        EXPECT_EQ(test_support::SampleAspect(files.pictures), c.sample_aspect);
    }

    // Anamorphic: the H.264 stream says square pixels (4:3), the Matroska
    // header's display size 16:9, which players follow.
    const std::string square = work_.file("square.mp4");
    ASSERT_TRUE(test_support::make_clip(joined({lavfi(four_thirds), {"-c:v", "libx264"}}), square));
    make("anamorphic.mkv", {"-i", square, "-c", "copy", "-aspect", "16:9"});
    ASSERT_EQ(test_support::SampleAspect(media_.file("anamorphic.mkv")), "4:3") << "the container's pixel shape";
    const Rebuilt files = received("anamorphic.mkv");
    EXPECT_EQ(test_support::SampleAspect(files.pictures), SIXTEEN_NINTHS);
}

// The film's pictures numbered (320x180, 25 a second) with a chapter picture
// (square, one each 4 s) as a second video track, as enhanced podcasts carry.
TEST_F(PlayedStreams, AChapterPictureTrackNeitherTimesNorShapesTheFilm) {
    constexpr double SECONDS = 8;
    const std::string film = this->film(SECONDS, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"});
    make("podcast.mp4", joined({{"-i", film},
                                lavfi("color=c=red:size=320x320:rate=1/4:duration=" + std::to_string(int(SECONDS))),
                                {"-map", "0", "-map", "1", "-c:v:0", "copy", "-c:a", "copy", "-c:v:1", "mjpeg"}}));

    received_film("podcast.mp4", SECONDS, 2);
}

// A recording of two programmes: the first (16:9, 25 pictures a second, the
// low tone), then the second (4:3, 30 a second, the high tone).
TEST_F(PlayedStreams, TheFirstProgrammeOfARecordingIsPlayedAlone) {
    constexpr double SECONDS = 4;
    const std::string first = film(SECONDS, {"-c:v", "libx264", "-an"});
    make("two_programmes.ts",
         joined({{"-i", first}, lavfi(tone(LOW_HZ)), lavfi(picture("320x240", "30", 4)), lavfi(tone(HIGH_HZ)),
                 {"-map", "0:v", "-map", "1", "-map", "2", "-map", "3", "-c:v:0", "copy", "-c:v:1", "libx264",
                  "-c:a", "mp2", "-t", std::to_string(int(SECONDS)), "-program", "title=One:st=0:st=1", "-program",
                  "title=Two:st=2:st=3"}}));

    const Rebuilt files = received_film("two_programmes.ts", SECONDS, 3);
    EXPECT_NEAR(test_support::SoundPitchHz(files.sound, 1, 2), LOW_HZ, PITCH_SLACK_HZ);
}

// A recording whose programme table changes half way (two recordings of
// other programme numbers and stream ids joined): the first part's 4:3 PAL
// pictures (720x576 at 16:15) and its low tone, not the second part's square
// pixels.
TEST_F(PlayedStreams, AProgrammeTableThatChangesKeepsTheFirstPartsShape) {
    auto part = [&](int service, const char* sample_aspect, double hz, const std::string& first_pid) {
        const std::string path = work_.file("part" + std::to_string(service) + ".ts");
        EXPECT_TRUE(test_support::make_clip(
            joined({lavfi(picture("720x576", "25", 3)), lavfi(tone(hz, 3)),
                    {"-vf", std::string("setsar=") + sample_aspect, "-c:v", "mpeg2video", "-c:a", "mp2",
                     "-mpegts_service_id", std::to_string(service), "-mpegts_start_pid", first_pid,
                     "-output_ts_offset", std::to_string(3 * (service - 1))}}),
            path));
        return path;
    };
    std::ofstream joined_file(media_.file("table_changes.ts"), std::ios::binary);
    for (const std::string& path : {part(1, "16/15", LOW_HZ, "0x100"), part(2, "1", HIGH_HZ, "0x200")})
        joined_file << std::ifstream(path, std::ios::binary).rdbuf();
    joined_file.close();

    const Rebuilt files = received("table_changes.ts");
    EXPECT_EQ(test_support::SampleAspect(files.pictures), FOUR_THIRDS);
    EXPECT_NEAR(test_support::SoundPitchHz(files.sound, 0.5, 2), LOW_HZ, PITCH_SLACK_HZ);
}

TEST_F(PlayedStreams, TheSoundTrackMarkedAsTheFilesOwnIsPlayed) {
    struct Case {
        const char* name;
        std::vector<std::string> tracks;  // arguments after the picture input
        double pitch;
    };
    const std::vector<std::string> two_tracks = joined(
        {lavfi(tone(LOW_HZ)), lavfi(tone(HIGH_HZ)), {"-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264"}});
    const Case cases[] = {
        // A commentary first, the film's own sound second and flagged as the default.
        {"default_second.mkv", joined({two_tracks, {"-disposition:a:0", "0", "-disposition:a:1", "default"}}),
         HIGH_HZ},
        // No track flagged over another: the first.
        {"default_first.mkv", two_tracks, LOW_HZ},
        {"one_track.mkv", joined({lavfi(tone(HIGH_HZ)), {"-c:v", "libx264"}}), HIGH_HZ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, joined({lavfi(picture("320x180", "25", 4)), c.tracks}));
        const Rebuilt files = received(c.name);
        EXPECT_NEAR(test_support::SoundPitchHz(files.sound, 1, 2), c.pitch, PITCH_SLACK_HZ);
    }
}

}  // namespace
