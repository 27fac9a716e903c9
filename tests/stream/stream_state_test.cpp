/*
 * Exercises the shared stream state. It covers stopping a transcode with or without a release, the
 * per-slot free and filled events that hand packets from a writer to a reader through the audio
 * and video rings, and closing opened inputs. The tests share globals, so the fixture shortens
 * stop polling in SetUp. TearDown restores the default polling, closes every input slot and closes
 * the events. Threads stand in for the transcode and for a ring's writer. Setting the stop event
 * makes pending waits return at once.
 */
#include "stream/stream_state.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/media_clips.h"

namespace {

using platform::wait_for_one;

class StreamStateTest : public ::testing::Test {
protected:
    // A 1 ms interval and 50 polls bound a stop that gives up to about 50 ms. The flags start at 0
    // so no earlier test's transcode is seen as running.
    void SetUp() override {
        CreateStreamEvents();
        stop_poll_interval_ms = 1;
        stop_poll_limit = 50;
        transcode_running = 0;
        stream_drained = 0;
    }
    // Restores the default poll settings so the shortened values do not outlive the test, and
    // empties the input slot table before the events are closed.
    void TearDown() override {
        transcode_running = 0;
        stop_poll_interval_ms = STOP_POLL_INTERVAL_MS;
        stop_poll_limit = STOP_POLL_LIMIT;
        close_all_input_slots();
        CloseStreamEvents();
    }
    // A zero timeout checks whether the stop event is set without blocking.
    bool StopEventSet() { return wait_for_one(transcode_stop_event, 0) == 0; }
};

TEST_F(StreamStateTest, StopWithoutTranscodeTouchesNothing) {
    // With no transcode running, both kinds of stop succeed at once, leave the drained flag at 0
    // and do not set the stop event.
    for (bool release : {true, false}) {
        EXPECT_TRUE(StopRunningTranscode(release));
        EXPECT_EQ(stream_drained.load(), 0);
        EXPECT_FALSE(StopEventSet());
    }
}

TEST_F(StreamStateTest, StopWithoutReleaseOnAFinishedTranscodeGivesUp) {
    transcode_running = 1;  // a thread that finished encoding and waits for the release
    // Nothing clears the running flag, so the stop sets the stop event, polls 50 times at 1 ms and
    // reports failure, leaving the flag at 1.
    EXPECT_FALSE(StopRunningTranscode(false));
    EXPECT_TRUE(StopEventSet());
    EXPECT_EQ(stream_drained.load(), 0);
    EXPECT_EQ(transcode_running.load(), 1);
}

// Stands in for the transcode thread's ending: stop, wait for the release,
// clear the running flag last.
void FakeTranscodeEnd(bool fatal) {
    // The 5 s waits keep a test that never signals from blocking this thread for good.
    wait_for_one(transcode_stop_event, 5000);
    if (!fatal) {
        wait_for_one(stream_drained_event, 5000);
    }
    // Clearing the running flag only after the drained wait means a release stop sees the end only
    // once its release has been taken.
    mark_transcode_ended();
}

TEST_F(StreamStateTest, StopWithReleaseEndsTheTranscode) {
    // 5000 polls of 1 ms give the fake transcode thread about 5 s to finish.
    stop_poll_limit = 5000;
    mark_transcode_started();
    std::thread transcode(FakeTranscodeEnd, false);
    // A release stop sets the stop event and the drained flag, which the fake thread waits on
    // before clearing the running flag.
    EXPECT_TRUE(StopRunningTranscode(true));
    EXPECT_EQ(stream_drained.load(), 1);
    transcode.join();
}

TEST_F(StreamStateTest, AReleaseThatGivesUpClosesTheSlotsAndIsNotWaitedForAgain) {
    const std::string& clip = test_support::test_clip(test_support::clip_kind::wav_audio);
    AVFormatContext* opened = nullptr;
    ASSERT_EQ(avformat_open_input(&opened, clip.c_str(), nullptr, nullptr), 0);
    input_slot_table[7] = std::make_shared<opened_input>(input_ptr(opened));
    std::weak_ptr<opened_input> held = input_slot_table[7];
    std::shared_ptr<opened_input> job_reference = input_slot_table[7];  // what a running job holds
    transcode_running = 1;  // a job held in a read that never returns in time
    stop_poll_interval_ms = 1;
    stop_poll_limit = 3;
    // Three 1 ms polls make this stop give up while the flag is still 1.
    EXPECT_FALSE(StopRunningTranscode(true));
    EXPECT_EQ(input_slot_table[7], nullptr) << "the slots are closed as after any release";
    EXPECT_FALSE(held.expired()) << "the job's input is not freed under it";

    // With 3000 polls of 10 ms, a stop that waited again would take about 30 s.
    stop_poll_interval_ms = 10;
    stop_poll_limit = 3000;  // 30 s
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StopRunningTranscode(true));
    EXPECT_FALSE(StopRunningTranscode(false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "a job given up on once is not waited for again";
    // The input is freed only once the job's running flag and its own reference are both gone.
    transcode_running = 0;
    job_reference.reset();
    EXPECT_TRUE(held.expired());
}

TEST_F(StreamStateTest, StopWithoutReleaseSeesAFatalEnd) {
    stop_poll_limit = 5000;
    mark_transcode_started();
    std::thread transcode(FakeTranscodeEnd, true);
    // For a fatal end the fake thread skips the drained wait, so the stop succeeds with drained
    // still 0.
    EXPECT_TRUE(StopRunningTranscode(false));
    EXPECT_EQ(stream_drained.load(), 0);
    transcode.join();
}

TEST_F(StreamStateTest, WriterRunsOneRingAheadAndThenWaits) {
    reset_slot_events();
    transcode_stop_event.set();  // turns every would-be wait into an immediate "stopped"
    for (int p = 0; p < AUDIO_RING_SLOTS; ++p) {
        // reset_slot_events marks every slot free, so each slot's first wait is ready even with
        // the stop event set.
        ASSERT_EQ(wait_slot_free(packet_ring::audio, p % AUDIO_RING_SLOTS), slot_wait::ready) << p;
    }
    // Packet 600 goes to slot 0 again, which the reader has not freed.
    EXPECT_EQ(wait_slot_free(packet_ring::audio, 0), slot_wait::stopped);
    signal_slot_free(packet_ring::audio, 0);
    EXPECT_EQ(wait_slot_free(packet_ring::audio, 0), slot_wait::ready);
}

TEST_F(StreamStateTest, FilledSlotWinsOverTheStopEvent) {
    reset_slot_events();
    transcode_stop_event.set();
    // Before the slot is filled, the set stop event makes the wait return stopped. Once it is
    // filled, the filled signal is taken in preference to the stop.
    EXPECT_EQ(wait_slot_filled(packet_ring::video, 79), slot_wait::stopped);
    signal_slot_filled(packet_ring::video, 79);
    EXPECT_EQ(wait_slot_filled(packet_ring::video, 79), slot_wait::ready);
    EXPECT_EQ(wait_slot_filled(packet_ring::video, 79), slot_wait::stopped);  // auto-reset: one pass
}

TEST_F(StreamStateTest, ResetClearsFilledEventsAndFreesEverySlot) {
    // A filled signal given before the reset must not survive it, while every slot in either ring
    // is free afterwards.
    signal_slot_filled(packet_ring::audio, 7);
    reset_slot_events();
    transcode_stop_event.set();
    EXPECT_EQ(wait_slot_filled(packet_ring::audio, 7), slot_wait::stopped);
    EXPECT_EQ(wait_slot_free(packet_ring::video, 0), slot_wait::ready);
}

TEST_F(StreamStateTest, ClosedEventsFailEveryWait) {
    reset_slot_events();
    // Once the events are closed, the waits report failed rather than stopped.
    CloseStreamEvents();
    EXPECT_EQ(wait_slot_free(packet_ring::audio, 0), slot_wait::failed);
    EXPECT_EQ(wait_slot_filled(packet_ring::video, 0), slot_wait::failed);
}

// Packets pass through a ring in order under the hand-off, with the writer
// far ahead of the reader at times.
TEST_F(StreamStateTest, HandOffCarriesEveryPacketInOrder) {
    reset_slot_events();
    constexpr int packets = 2000;
    std::thread writer([] {
        for (int p = 0; p < packets; ++p) {
            // The slot index wraps every VIDEO_RING_SLOTS packets, so slots are reused and the
            // writer must wait for the reader to free each one.
            const int slot = p % VIDEO_RING_SLOTS;
            // Returns when the guard below sets the stop event, so the thread can be joined.
            if (wait_slot_free(packet_ring::video, slot) != slot_wait::ready) return;
            std::memcpy(video_packet_ring[slot], &p, sizeof p);
            signal_slot_filled(packet_ring::video, slot);
        }
    });
    // On a failed assertion the writer is stopped rather than left waiting.
    struct StopAndJoin {
        std::thread& thread;
        ~StopAndJoin() {
            transcode_stop_event.set();
            thread.join();
        }
    } guard{writer};
    int received = 0;
    for (int p = 0; p < packets; ++p) {
        const int slot = p % VIDEO_RING_SLOTS;
        // The reader must see each packet number in order; a stale or skipped slot would show a
        // different value.
        ASSERT_EQ(wait_slot_filled(packet_ring::video, slot), slot_wait::ready);
        std::memcpy(&received, video_packet_ring[slot], sizeof received);
        ASSERT_EQ(received, p);
        signal_slot_free(packet_ring::video, slot);
    }
}

TEST_F(StreamStateTest, CloseAllInputSlotsClosesOpenedInputs) {
    const std::string& clip = test_support::test_clip(test_support::clip_kind::wav_audio);
    // Slots 0 and 49 hold real opened inputs so that close_all_input_slots has something to free.
    for (int slot : {0, 49}) {
        AVFormatContext* input = nullptr;
        ASSERT_EQ(avformat_open_input(&input, clip.c_str(), nullptr, nullptr), 0);
        input_slot_table[slot] = std::make_shared<opened_input>(input_ptr(input));
    }
    close_all_input_slots();  // ASan reports the inputs if they leak
    EXPECT_EQ(input_slot_table[0], nullptr);
    EXPECT_EQ(input_slot_table[49], nullptr);
}

}  // namespace
