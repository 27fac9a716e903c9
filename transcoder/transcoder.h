#pragma once
// The transcoder as the rest of the program sees it: inputs opened into the
// slot table, and one job at a time that transcodes one of them into the
// packet rings. Everything else of the transcoder is its own.

#include <atomic>
#include <cstdint>
#include <string>

#include "stream/stream_state.h"

// The threads of each decoder (frame and slice threads) and of the scaler in
// a job; 0: as many as the machine has. The one place that sets them: each
// job takes the value as it starts. Tests set 1.
extern std::atomic<int> transcoder_thread_count;

// Opens path into input_slot_table[slot] (0..49) and seeks to start_time
// (microseconds from the input's beginning; 0: none); on failure the slot
// stays empty. The opened input keeps the start asked for, where the seek
// moved it and the parameters of its picture and sound. Server thread only.
void open_input_slot(int slot, const char* path, int64_t start_time = 0);

// What the server hands a job as it starts it: everything the one stream
// needs, fixed for the job's life, so nothing the server or the settings do
// later changes it under the job.
struct transcode_job_settings {
    input_slot input;             // the input played; the job holds its own reference
    std::string frame_rate;       // the output's frame rate as text, as "stream2header" wrote it
    int video_bit_rate = 0;       // bit/s
    int audio_bit_rate = 0;       // bit/s
    std::string program_folder;   // where the side file output.avi is made
    int frame_count = 0;          // the header's frame count, which the progress bar counts against
    bool audio_only = false;      // the header's audio_only_mode: sound alone moves the progress bar
};

// Starts the transcode thread on the settings' input. transcode_running is
// raised (and stream_drained cleared) before the thread starts, so a stop
// right after the start is not lost. False, with nothing started, when there
// is no input. Server thread only, and only while no job runs.
bool start_transcode_job(transcode_job_settings settings);

// Stops and releases the running job, if any, and waits for its thread to end,
// however long its input takes to give its read back. For the program's end.
void end_transcode_job();

// While one lives, every input call on every thread gives up at once: the
// program is ending and waits for the threads that make them.
class inputs_abandoned {
public:
    inputs_abandoned();
    ~inputs_abandoned();
    inputs_abandoned(const inputs_abandoned&) = delete;
    inputs_abandoned& operator=(const inputs_abandoned&) = delete;
};
