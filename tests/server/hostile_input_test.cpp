// Files in a media folder that are no media: a live playlist a podcast host
// can serve as an episode, a playlist that points out of the media folders,
// notes and a picture under a served extension. None of them is opened, and
// the stream after them plays at once, over real sockets on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "stream/stream_state.h"
#include "tests/server/served_clips.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::clip_kind;
using test_support::ReceivedStream;

// How long a hostile file's stream is read before the client gives up on it,
// and how long any answer after it may take: an open takes well under a
// second, so a later answer is one the hostile file held up.
constexpr int HOSTILE_PACKET_WAIT_MS = 3000;
constexpr size_t HOSTILE_PACKETS_READ = 200;
constexpr double PROMPT_ANSWER_S = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A transport stream of a few seconds, the segment the playlists name.
std::string make_segment(const std::string& path, int seconds) {
    const std::string duration = ":duration=" + std::to_string(seconds);
    EXPECT_TRUE(test_support::make_clip({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25" + duration, "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=44100" + duration, "-c:v", "mpeg4",
                                         "-c:a", "mp2", "-f", "mpegts"},
                                        path));
    return path;
}

// A playlist of one segment. Without its end tag it is a live one: a reader
// of it waits a target duration for more segments, again and again.
std::string playlist(const std::string& segment, bool live) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3600\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4.0,\n" + segment +
           "\n" + (live ? "" : "#EXT-X-ENDLIST\n");
}

class HostileInput : public ServedClips {
protected:
    uint16_t port() const { return server_->port(); }

    void list_media() {
        const std::string request = test_support::ListDirRequest("\\" + media_.path(), 65536);
        EXPECT_TRUE(test_support::ListDir(port(), request).well_formed);
    }

    // "streamopen" of the name; -1 when no answer came.
    int32_t open(const std::string& name) {
        return test_support::StreamOpen(port(), "streamopen filename=" + name + ".pmp").value_or(-1);
    }

    // What a player gets of the file: its handle, and when it has one the
    // packets that come, read until they stop coming or there are enough.
    struct played {
        int32_t handle = -1;
        ReceivedStream received;
    };
    played play_hostile(const std::string& name) {
        list_media();
        played result;
        result.handle = open(name);
        if (result.handle < 1 || result.handle > INPUT_SLOT_COUNT)
            return result;
        result.received.header = test_support::Stream2Header(port(), result.handle).bytes;
        test_support::ProtocolConnection connection(port());
        connection.send("streampackets fd=" + std::to_string(result.handle) + "&packet=0");
        while (result.received.packets.size() < HOSTILE_PACKETS_READ) {
            std::optional<test_support::PmpPacket> packet =
                test_support::ReadPmpPacket(connection, true, HOSTILE_PACKET_WAIT_MS);
            if (!packet)
                break;
            result.received.packets.push_back(std::move(*packet));
        }
        return result;
    }
};

// A live playlist as an episode: nothing of it is streamed, and the clip
// after it opens at once and streams whole.
TEST_F(HostileInput, ALivePlaylistIsNotOpenedAndTheNextClipStreamsAtOnce) {
    make_segment(media_.file("segment.ts"), 4);
    test_support::write_text(media_.file("episode.mp3"), playlist("segment.ts", true));
    test_support::write_text(media_.file("movie.avi"),
                             test_support::read_text(test_support::test_clip(clip_kind::mpeg4_mp3_avi)));

    const played hostile = play_hostile("episode.mp3");
    EXPECT_EQ(hostile.handle, 0) << "a playlist is no media file";
    EXPECT_EQ(hostile.received.packets.size(), 0u);

    const auto asked = std::chrono::steady_clock::now();
    list_media();
    const int32_t handle = open("movie.avi");
    EXPECT_LT(seconds_since(asked), PROMPT_ANSWER_S);
    ASSERT_EQ(handle, 1);
    const std::string header = test_support::Stream2Header(port(), handle).bytes;
    ASSERT_EQ(header.size(), 56u);
    const uint32_t frames = test_support::PmpHeaderFrameCount(header);
    const ReceivedStream received = test_support::ReceiveStream(port(), handle, header, frames + 10);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.packets.size(), frames - 1) << "a stream of N frames carries N - 1 packets";
}

// A playlist that names a file outside the media folders, by its path or as
// a URL of the file protocol: none of that file is sent.
TEST_F(HostileInput, APlaylistSendsNothingOfAFileOutsideTheMediaFolders) {
    test_support::TempDir outside("hostile-outside");
    const std::string secret = make_segment(outside.file("private.ts"), 4);
    const struct {
        const char* name;
        std::string reference;
    } cases[] = {
        {"episode.mp3", secret},
        {"talk.mp4", "file://" + secret},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_text(media_.file(c.name), playlist(c.reference, false));
        const played hostile = play_hostile(c.name);
        EXPECT_EQ(hostile.handle, 0);
        EXPECT_EQ(hostile.received.packets.size(), 0u) << "packets of " << secret << " were sent";
    }
}

// Notes and a passport scan under served extensions are no media the server
// has: they answer 0, while a real clip beside them still opens.
TEST_F(HostileInput, NotesAndAPictureUnderAServedExtensionAreNotOpened) {
    const std::string notes = "user=alice password=hunter2\nbank pin 1234, door code 5678\n";
    std::string long_notes;
    for (int i = 0; i < 100; ++i)
        long_notes += notes;
    test_support::write_text(media_.file("notes.mp4"), long_notes);
    test_support::write_text(media_.file("notes.txt"), long_notes);
    ASSERT_TRUE(test_support::make_clip(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-f", "image2", "-c:v", "png"},
        media_.file("passport.png")));
    test_support::write_text(media_.file("passport.avi"), test_support::read_text(media_.file("passport.png")));
    ASSERT_TRUE(test_support::make_clip(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg"},
        media_.file("photo.jpg")));
    test_support::write_text(media_.file("photo.mpg"), test_support::read_text(media_.file("photo.jpg")));
    test_support::write_text(media_.file("song.wav"),
                             test_support::read_text(test_support::test_clip(clip_kind::wav_audio)));

    list_media();
    for (const char* name : {"notes.mp4", "notes.txt", "passport.avi", "passport.png", "photo.mpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(name), 0);
    }
    const int32_t song = open("song.wav");
    EXPECT_TRUE(song >= 1 && song <= INPUT_SLOT_COUNT) << song;
}

}  // namespace
