/*
 * Defines the shared stream state and the waits built on it: the input slots, the audio and video
 * packet rings with one auto-reset free event and one filled event per slot, the byte flags with
 * events that announce their changes, and the counters, clocks and tunable limits. A writer waits
 * on a slot's free event and then sets its filled event; the sender does the reverse. While the
 * sender must wait, it names the packet it wants, so that a writer whose own ring is full can see
 * this. CreateStreamEvents must run before any wait, and reset_slot_events runs before a transcode
 * so that every slot starts free. StopRunningTranscode sets the stop event, can release the job
 * and close the inputs, and then waits on the running flag.
 */
#include "stream/stream_state.h"

#include <algorithm>
#include <chrono>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "stream/picture_rate.h"

CVantrelDlg* g_pMainDlg = nullptr;

void input_closer::operator()(AVFormatContext* input) const {
    // avformat_close_input frees the context and nulls only this local copy; the unique_ptr that
    // invokes the deleter drops its own pointer itself.
    avformat_close_input(&input);
}

namespace {

// With several video streams the last one's rate counts.
input_facts facts_of(const AVFormatContext& input) {
    input_facts facts;
    // An input opened without a URL gets an empty name rather than a null pointer.
    facts.file_name = input.url != nullptr ? input.url : "";
    // Copied as is, so an unknown length stays AV_NOPTS_VALUE.
    facts.duration = input.duration;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            facts.has_video = true;
            // Each later video stream overwrites these, which is why the last one's rate counts.
            const AVRational rate = stream_picture_rate(stream);
            facts.video_rate_num = rate.num;
            facts.video_rate_den = rate.den;
        } else if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            facts.has_audio = true;
        }
    }
    return facts;
}

}  // namespace

opened_input::opened_input(input_ptr opened) : context(std::move(opened)) {
    // A null context leaves the facts at their defaults: no video, no audio and a duration of
    // INT64_MIN.
    if (context) {
        facts = facts_of(*context);
    }
}

input_slot input_slot_table[INPUT_SLOT_COUNT];

void close_all_input_slots() {
    for (input_slot& slot : input_slot_table) {
        // Drops only the table's reference; a job that holds its own reference keeps its input
        // open until it lets go.
        slot.reset();
    }
}

// Static storage that starts zeroed: 600 x 2048 bytes of audio (1,228,800) and 80 x 128000 bytes
// of video (10,240,000).
uint8_t audio_packet_ring[AUDIO_RING_SLOTS][AUDIO_SLOT_SIZE];
uint8_t video_packet_ring[VIDEO_RING_SLOTS][VIDEO_SLOT_SIZE];

platform::Event audio_slot_free_events[AUDIO_RING_SLOTS];
platform::Event audio_slot_filled_events[AUDIO_RING_SLOTS];
platform::Event video_slot_free_events[VIDEO_RING_SLOTS];
platform::Event video_slot_filled_events[VIDEO_RING_SLOTS];
platform::Event transcode_stop_event;
platform::Event transcode_output_ended_event;

std::atomic<uint8_t> transcode_running{0};
std::atomic<uint8_t> stream_drained{0};
std::atomic<uint8_t> audio_only_mode{0};
platform::Event transcode_ended_event;
platform::Event stream_drained_event;

std::atomic<int> video_packets_written{0};
std::atomic<int> audio_packets_written{0};
std::atomic<int> frames_sent{0};
std::atomic<int> audio_read_index{0};
std::atomic<int64_t> video_clock{0};
std::atomic<int64_t> audio_clock{0};

std::atomic<int64_t> video_frame_duration{0};
std::atomic<int64_t> audio_frame_duration{AUDIO_FRAME_DURATION_US};

std::atomic<int> sender_awaited_audio{-1};
std::atomic<int> sender_awaited_video{-1};
platform::Event sender_waiting_event;

char current_folder[CURRENT_FOLDER_SIZE];
char frame_rate_text[FRAME_RATE_TEXT_SIZE];

// These start from the header's constants and are read at each use, so a test that changes them
// affects the next wait.
std::atomic<int> stop_poll_interval_ms{STOP_POLL_INTERVAL_MS};
std::atomic<int> stop_poll_limit{STOP_POLL_LIMIT};
std::atomic<int64_t> slot_filled_wait_ms{SLOT_FILLED_WAIT_MS};
std::atomic<int64_t> slot_free_wait_ms{SLOT_FREE_WAIT_MS};
std::atomic<uint8_t> packet_sender_present{0};

namespace {

// Once its events are closed (the program is ending), the flag alone tells a
// waiting job of its release: it looks this often.
constexpr auto DRAINED_RETRY_DELAY = std::chrono::milliseconds(2);

void create_ring_events(platform::Event* free_events, platform::Event* filled_events, int count) {
    for (int i = 0; i < count; ++i) {
        // Auto-reset: each set releases one wait, so one filled signal hands over exactly one
        // packet.
        free_events[i] = platform::Event::create(platform::EventReset::Auto);
        filled_events[i] = platform::Event::create(platform::EventReset::Auto);
    }
}

void close_ring_events(platform::Event* free_events, platform::Event* filled_events, int count) {
    for (int i = 0; i < count; ++i) {
        free_events[i].close();
        filled_events[i].close();
    }
}

// The slot index is not checked; it must lie in 0..slot count - 1 of its ring.
platform::Event& filled_event(packet_ring ring, int slot) {
    return ring == packet_ring::audio ? audio_slot_filled_events[slot] : video_slot_filled_events[slot];
}

// The slot's event stands first: once the stop event is set, a slot that is
// ready still wins the wait. A third event (the end of the job's output, for
// the sender) comes last and gives also_result.
slot_wait wait_slot(const platform::Event& slot_event, int64_t timeout_ms, const platform::Event* also = nullptr,
                    slot_wait also_result = slot_wait::failed) {
    const platform::Event* events[] = {&slot_event, &transcode_stop_event, also};
    // Without a third event only two entries are passed, so the null pointer is never waited on.
    // Example: if the sender's slot is empty and the job's output has ended, the result is ended;
    // if the slot was filled first, it is ready.
    switch (platform::wait_for_any(events, also ? 3 : 2, timeout_ms)) {
    case 0:
        return slot_wait::ready;
    case 1:
        return slot_wait::stopped;
    case 2:
        return also_result;
    case platform::WAIT_TIMED_OUT:
        return slot_wait::timed_out;
    // Any other result, such as a wait on a closed event, counts as failed.
    default:
        return slot_wait::failed;
    }
}

}  // namespace

void CreateStreamEvents() {
    create_ring_events(audio_slot_free_events, audio_slot_filled_events, AUDIO_RING_SLOTS);
    create_ring_events(video_slot_free_events, video_slot_filled_events, VIDEO_RING_SLOTS);
    // The stop and output-ended events are manual-reset, so they stay set for every waiter until
    // they are reset; the three events below are auto-reset.
    transcode_stop_event = platform::Event::create(platform::EventReset::Manual);
    transcode_output_ended_event = platform::Event::create(platform::EventReset::Manual);
    sender_waiting_event = platform::Event::create(platform::EventReset::Auto);
    transcode_ended_event = platform::Event::create(platform::EventReset::Auto);
    stream_drained_event = platform::Event::create(platform::EventReset::Auto);
}

void CloseStreamEvents() {
    close_ring_events(audio_slot_free_events, audio_slot_filled_events, AUDIO_RING_SLOTS);
    close_ring_events(video_slot_free_events, video_slot_filled_events, VIDEO_RING_SLOTS);
    transcode_stop_event.close();
    transcode_output_ended_event.close();
    sender_waiting_event.close();
    transcode_ended_event.close();
    stream_drained_event.close();
}

void mark_transcode_started() {
    // Clearing the flag and both events before running is raised drops signals left over from the
    // previous job, so the new job's waits start clean.
    stream_drained = 0;
    stream_drained_event.reset();
    transcode_ended_event.reset();
    transcode_running = 1;
}

void mark_transcode_ended() {
    // The flag drops before the event is set, so a waiter woken by the event sees 0 and leaves its
    // loop.
    transcode_running = 0;
    transcode_ended_event.set();
}

void mark_stream_drained() {
    stream_drained = 1;
    stream_drained_event.set();
}

void wait_for_stream_drained() {
    // The flag is checked again after each wake, because an auto-reset signal may be stale. Once
    // the events are closed the wait fails, and the loop falls back to polling every 2 ms.
    while (stream_drained == 0) {
        if (platform::wait_for_one(stream_drained_event, platform::WAIT_INFINITE) == platform::WAIT_FAILED)
            std::this_thread::sleep_for(DRAINED_RETRY_DELAY);
    }
}

namespace {

// Waits for the running job to end, at most limit_ms; true when it has.
bool wait_for_transcode_end(int64_t limit_ms) {
    // The deadline is fixed once. With limit_ms 0 and the job still running, the first pass finds
    // no time left and returns false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (transcode_running != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // A dead event (the program is ending) leaves the flag, looked at once an interval.
        if (platform::wait_for_one(transcode_ended_event, left.count()) == platform::WAIT_FAILED)
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                left, std::chrono::milliseconds(stop_poll_interval_ms.load())));
    }
    return true;
}

}  // namespace

bool StopRunningTranscode(bool release) {
    // With nothing running, it returns at once; even with release, the stop event and the input
    // slots are left as they are.
    if (transcode_running.load() == 0) {
        return true;
    }
    // Released before and still running: it did not stop within the limit
    // then, and waiting for it again would only hold the server once more.
    const bool released_before = stream_drained.load() != 0;
    transcode_stop_event.set();
    if (release) {
        mark_stream_drained();
    }
    // With the defaults this is 100 x 600 = 60000 ms; for a job released earlier it is 0, so the
    // call returns false at once if that job still runs.
    const int64_t limit_ms = released_before ? 0 : int64_t(stop_poll_interval_ms.load()) * stop_poll_limit.load();
    const bool stopped = wait_for_transcode_end(limit_ms);
    // The slots are closed whether or not the job stopped within the limit.
    if (release) {
        close_all_input_slots();
    }
    return stopped;
}

platform::Event& slot_free_event(packet_ring ring, int slot) {
    return ring == packet_ring::audio ? audio_slot_free_events[slot] : video_slot_free_events[slot];
}

slot_wait wait_slot_free(packet_ring ring, int slot) {
    return wait_slot(slot_free_event(ring, slot), slot_free_wait_ms.load());
}

bool sender_starved(packet_ring ring) {
    const int awaited = (ring == packet_ring::audio ? sender_awaited_audio : sender_awaited_video).load();
    const int written = (ring == packet_ring::audio ? audio_packets_written : video_packets_written).load();
    // Example: awaited 7 with 7 written means packet 7 is not there yet, so true; with 8 written
    // it is false; awaited -1 is always false.
    return awaited >= 0 && written <= awaited;
}

void signal_slot_filled(packet_ring ring, int slot) {
    filled_event(ring, slot).set();
}

slot_wait wait_slot_filled(packet_ring ring, int slot) {
    // Unlike the writer's wait, this one also ends when the job will write nothing more, and then
    // reports ended.
    return wait_slot(filled_event(ring, slot), slot_filled_wait_ms.load(), &transcode_output_ended_event,
                     slot_wait::ended);
}

void announce_sender_wait(packet_ring ring, int number) {
    (ring == packet_ring::audio ? sender_awaited_audio : sender_awaited_video).store(number);
    if (number >= 0)
        sender_waiting_event.set();
}

slot_wait await_slot_filled(packet_ring ring, int slot, int number) {
    // A zero-timeout check first: a slot that is already filled, or a stop or end, returns without
    // naming the packet, so writers are told only when the sender really has to wait.
    const slot_wait at_once =
        wait_slot(filled_event(ring, slot), 0, &transcode_output_ended_event, slot_wait::ended);
    if (at_once != slot_wait::timed_out)
        return at_once;
    announce_sender_wait(ring, number);
    const slot_wait result = wait_slot_filled(ring, slot);
    // The name is cleared whatever the wait returned, so no writer acts on a wait that is over.
    announce_sender_wait(ring, -1);
    return result;
}

void signal_slot_free(packet_ring ring, int slot) {
    slot_free_event(ring, slot).set();
}

// Free events are set so the writer can fill every slot at once; filled events are reset so the
// sender cannot take a packet left from an earlier stream.
void reset_slot_events() {
    for (int i = 0; i < AUDIO_RING_SLOTS; ++i) {
        audio_slot_free_events[i].set();
        audio_slot_filled_events[i].reset();
    }
    for (int i = 0; i < VIDEO_RING_SLOTS; ++i) {
        video_slot_free_events[i].set();
        video_slot_filled_events[i].reset();
    }
}
