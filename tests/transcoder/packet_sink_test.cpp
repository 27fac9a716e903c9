// The packet sink: slot limits, the video slot word, ring wrap-around, stops,
// packets held back while the sender waits for the other ring, and the
// transcode progress bar it moves.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tests/support/thread_state.h"
#include "tests/transcoder/stream_fixture.h"
#include "transcoder/ffmpeg_ptr.h"
#include "transcoder/packet_sink.h"

namespace {

constexpr int VIDEO = 0, AUDIO = 1, SUBTITLE = 2;  // the output's streams

class PacketSinkTest : public StreamStateFixture {
protected:
    void SetUp() override {
        StreamStateFixture::SetUp();
        output_.reset(avformat_alloc_context());
        avformat_new_stream(output_.get(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        avformat_new_stream(output_.get(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        avformat_new_stream(output_.get(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    }

    void write(int stream, int size, uint8_t fill, int flags = 0) { write_to(sink_, stream, size, fill, flags); }
    void write_to(packet_sink& sink, int stream, int size, uint8_t fill, int flags = 0) {
        std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0), fill);
        AVPacket packet{};
        packet.data = bytes.data();
        packet.size = size;
        packet.stream_index = stream;
        packet.flags = flags;
        EXPECT_EQ(sink.write_packet_to_rings(output_.get(), &packet), 0);
    }

    static uint32_t video_word(int slot) {
        uint32_t word;
        std::memcpy(&word, video_packet_ring[slot], 4);
        return word;
    }
    static uint16_t audio_length(int slot) {
        return uint16_t(audio_packet_ring[slot][0] | audio_packet_ring[slot][1] << 8);
    }
    static bool filled(packet_ring ring, int slot) {
        platform::Event& event = ring == packet_ring::audio ? audio_slot_filled_events[slot]
                                                            : video_slot_filled_events[slot];
        return platform::wait_for_one(event, 0) == 0;
    }

    // The progress bar as the window shows it, as a share of the whole bar.
    double bar() const { return double(dialog_->m_nTranscodeProgress.load()) / PROGRESS_RANGE; }

    // Packets of a stream the sender takes at once: each finds its slot free.
    void write_taken(packet_sink& sink, int stream, int count) {
        const packet_ring ring = stream == AUDIO ? packet_ring::audio : packet_ring::video;
        const int slots = stream == AUDIO ? AUDIO_RING_SLOTS : VIDEO_RING_SLOTS;
        std::atomic<int>& written = stream == AUDIO ? audio_packets_written : video_packets_written;
        for (int i = 0; i < count; ++i) {
            signal_slot_free(ring, written % slots);
            write_to(sink, stream, 10, 1);
        }
    }

    output_context_ptr output_;
    packet_sink sink_{0, false};
};

TEST_F(PacketSinkTest, SlotLimitsKeepTheLargestPayloadAndEmptyAnOversizedOne) {
    struct Case {
        int stream;
        int size;
        int stored;
        const char* message;
    };
    const Case cases[] = {
        {AUDIO, MAX_AUDIO_PAYLOAD, MAX_AUDIO_PAYLOAD, nullptr},
        {AUDIO, MAX_AUDIO_PAYLOAD + 1, 0, "audio packet size is huge (2046)"},
        {VIDEO, MAX_VIDEO_PAYLOAD, MAX_VIDEO_PAYLOAD, nullptr},
        {VIDEO, MAX_VIDEO_PAYLOAD + 1, 0, "video packet size is huge (127996)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        transcode_stop_event.reset();
        int slot = c.stream == AUDIO ? audio_packets_written.load() : video_packets_written.load();
        write(c.stream, c.size, 0x5A);
        if (c.stream == AUDIO) {
            EXPECT_EQ(audio_length(slot), c.stored);
            EXPECT_TRUE(filled(packet_ring::audio, slot));
            if (c.stored) {
                EXPECT_EQ(audio_packet_ring[slot][2 + c.stored - 1], 0x5A);
            }
        } else {
            EXPECT_EQ(video_word(slot), uint32_t(c.stored) * 2);
            EXPECT_TRUE(filled(packet_ring::video, slot));
            if (c.stored) {
                EXPECT_EQ(video_packet_ring[slot][4 + c.stored - 1], 0x5A);
            }
        }
        std::vector<std::string> texts = posted_texts();
        if (c.message) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], c.message);
            EXPECT_TRUE(stop_set()) << "a message stops the transcode";
        } else {
            EXPECT_TRUE(texts.empty());
            EXPECT_FALSE(stop_set());
        }
    }
}

TEST_F(PacketSinkTest, VideoSlotWordCarriesTheKeyBit) {
    write(VIDEO, 1000, 1, AV_PKT_FLAG_KEY);
    write(VIDEO, 1000, 1, 0);
    EXPECT_EQ(video_word(0), 2001u);
    EXPECT_EQ(video_word(1), 2000u);
    EXPECT_EQ(video_slot_word(1000, AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT), 2001u);
}

TEST_F(PacketSinkTest, EmptyNegativeAndUnknownPacketsTakeNoSlot) {
    write(AUDIO, 0, 0);
    write(AUDIO, -22, 0);  // an encoder error code must never become a size
    write(VIDEO, -1, 0);
    write(SUBTITLE, 100, 0);
    write(7, 100, 0);  // no such stream
    EXPECT_EQ(audio_packets_written.load(), 0);
    EXPECT_EQ(video_packets_written.load(), 0);
    EXPECT_FALSE(filled(packet_ring::audio, 0));
    EXPECT_FALSE(filled(packet_ring::video, 0));
}

TEST_F(PacketSinkTest, TheRingWrapsAndWaitsForTheSenderToFreeTheSlot) {
    for (int i = 0; i < AUDIO_RING_SLOTS; ++i)
        write(AUDIO, 10, uint8_t(i));
    auto late = std::async(std::launch::async, [this] { write(AUDIO, 20, 0xEE); });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the 601st packet must wait for slot 0";
    signal_slot_free(packet_ring::audio, 0);
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(audio_length(0), 20);
    EXPECT_EQ(audio_packet_ring[0][2], 0xEE);
    EXPECT_EQ(audio_packets_written.load(), AUDIO_RING_SLOTS + 1);
}

// A writer that waited on its full ring while the sender waits for a packet
// of the other ring, not written yet, would wait until the sender gives up:
// the sink holds its packet back and names the ring the sender starves on.
// Once that ring has its packet and the sender frees the slot, the held
// packet goes to it.
TEST_F(PacketSinkTest, AWriterOnAFullRingHoldsItsPacketWhileTheSenderWaitsForTheOtherRing) {
    struct Case {
        int full;  // the ring the writer waits on
        packet_ring full_ring, starved_ring;
        int starved_stream;
        int full_slots;
    };
    const Case cases[] = {
        {AUDIO, packet_ring::audio, packet_ring::video, VIDEO, AUDIO_RING_SLOTS},
        {VIDEO, packet_ring::video, packet_ring::audio, AUDIO, VIDEO_RING_SLOTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full == AUDIO ? "audio ring full" : "video ring full");
        reset_slot_events();
        video_packets_written = 0;
        audio_packets_written = 0;
        packet_sink sink(0, false);
        for (int i = 0; i < c.full_slots; ++i)
            write_to(sink, c.full, 10, 1);
        // The sender waits for the first packet of the other ring.
        auto sender = std::async(std::launch::async, [&] { return await_slot_filled(c.starved_ring, 0, 0); });
        auto writer = std::async(std::launch::async, [&] { write_to(sink, c.full, 20, 0xEE); });
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the writer must not wait for the sender that waits for it";
        EXPECT_TRUE(sink.holds_packets());
        ASSERT_EQ(sink.write_held_packets(), std::optional<packet_ring>(c.starved_ring));

        write_to(sink, c.starved_stream, 12, 0x77);  // what the job's loop feeds the starved ring
        ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(sender.get(), slot_wait::ready);
        signal_slot_free(c.full_ring, 0);
        EXPECT_EQ(sink.write_held_packets(), std::nullopt);
        EXPECT_FALSE(sink.holds_packets());
        const uint8_t* slot = c.full == AUDIO ? audio_packet_ring[0] + 2 : video_packet_ring[0] + 4;
        EXPECT_EQ(slot[0], 0xEE) << "the held packet took its slot";
        EXPECT_EQ(sender_awaited_audio.load(), -1);
        EXPECT_EQ(sender_awaited_video.load(), -1);
    }
}

// Packets of a ring that holds one back wait behind it, in their order, and
// go as the sender frees their slots.
TEST_F(PacketSinkTest, PacketsBehindAHeldOneKeepTheirOrder) {
    for (int i = 0; i < VIDEO_RING_SLOTS; ++i)
        write(VIDEO, 10, 1);
    auto sender = std::async(std::launch::async, [] { return await_slot_filled(packet_ring::audio, 0, 0); });
    write(VIDEO, 20, 0xA0);  // held: the sender waits for sound
    for (uint8_t fill : {0xA1, 0xA2})
        write(VIDEO, 20, fill);  // behind it, without waiting
    ASSERT_TRUE(sink_.holds_packets());
    write(AUDIO, 12, 0x77);
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int v = 0; v < 3; ++v)
        signal_slot_free(packet_ring::video, v);
    EXPECT_EQ(sink_.write_held_packets(), std::nullopt);
    for (int v = 0; v < 3; ++v)
        EXPECT_EQ(video_packet_ring[v][4], 0xA0 + v) << "slot " << v;
    EXPECT_EQ(video_packets_written.load(), VIDEO_RING_SLOTS + 3);
}

TEST_F(PacketSinkTest, StopWhileWaitingDropsThePacketButCountsIt) {
    for (int i = 0; i < VIDEO_RING_SLOTS; ++i)
        write(VIDEO, 10, 1);
    std::memset(video_packet_ring[0], 0, 8);
    auto late = std::async(std::launch::async, [this] { write(VIDEO, 30, 0xEE); });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    transcode_stop_event.set();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(video_word(0), 0u) << "the dropped packet must not reach the slot";
    EXPECT_EQ(video_packets_written.load(), VIDEO_RING_SLOTS + 1);

    // With the stop set a free slot still takes its packet: the free event stands first.
    signal_slot_free(packet_ring::video, 1);
    write(VIDEO, 40, 0xAB);
    EXPECT_EQ(video_word(1), 80u);
}

TEST_F(PacketSinkTest, ClosedEventsEndTheWaitAtOnce) {
    for (int i = 0; i < AUDIO_RING_SLOTS; ++i)
        write(AUDIO, 10, 1);
    std::atomic<test_support::thread_id> writer{0};
    auto late = std::async(std::launch::async, [this, &writer] {
        writer = test_support::this_thread_id();
        write(AUDIO, 20, 0xEE);
    });
    EXPECT_TRUE(test_support::eventually_sleeps(writer)) << "the write never waited for its slot";
    audio_slot_free_events[0].close();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(audio_length(0), 10);
}

// The "PC" bar: the share of the stream's frames encoded so far.
TEST_F(PacketSinkTest, TheProgressBarFollowsThePicturesAndEndsFull) {
    packet_sink sink(1500, false);
    write_taken(sink, VIDEO, 375);
    EXPECT_DOUBLE_EQ(bar(), 0.25) << "a quarter of the frames, a quarter of the bar";
    write_to(sink, AUDIO, 10, 1);
    EXPECT_DOUBLE_EQ(bar(), 0.25) << "sound beside pictures moves no bar";
    bool progress_posted = false;
    for (auto& message : dialog_->Messages().drain())
        progress_posted |= message.message == WM_PROGRESS_UPDATE;
    EXPECT_TRUE(progress_posted) << "the window is told to show it";

    write_taken(sink, VIDEO, 1500 + 30 - 375);
    EXPECT_DOUBLE_EQ(bar(), 1.0) << "more pictures than the header counts fill the bar, never beyond it";
}

// Without pictures the header counts 12 frames a second and the sound moves
// the bar: about 38.3 MP3 frames make a second.
TEST_F(PacketSinkTest, InAStreamWithoutPicturesTheSoundMovesTheBar) {
    constexpr int SECONDS = 60;
    const int mp3_frames_a_second = 44100 / 1152;
    packet_sink sink(SECONDS * 12, true);
    write_taken(sink, AUDIO, SECONDS / 2 * mp3_frames_a_second);
    EXPECT_NEAR(bar(), 0.5, 0.02) << "half the sound, half the bar";
    write_taken(sink, AUDIO, SECONDS * 44100 / 1152 - SECONDS / 2 * mp3_frames_a_second);
    EXPECT_GT(bar(), 0.97) << "the whole sound, about the whole bar";
    EXPECT_LE(bar(), 1.0);
}

TEST(TranscodeProgress, AnUnknownLengthShowsNothingAndLargeCountsDoNotOverflow) {
    for (int frames : {0, -5}) {
        EXPECT_EQ(video_transcode_progress(10, frames), 0) << frames;
        EXPECT_EQ(audio_transcode_progress(10, frames), 0) << frames;
    }
    EXPECT_EQ(video_transcode_progress(600000, 1000000), PROGRESS_RANGE * 6 / 10);
    EXPECT_GT(audio_transcode_progress(2000000000, 2000000000), 0);
}

}  // namespace
