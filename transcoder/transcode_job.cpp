// The transcode job: the settings the server hands it, its own options with
// the fixed output parameters, the output set-up, the loop, and the end of
// the job that waits for the server's release before it lets go of its input.

#include <malloc.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/parseutils.h>
}

#include "core/vantrel_dlg.h"
#include "platform/paths.h"
#include "stream/stream_state.h"
#include "stream/transcoder_message.h"
#include "transcoder/output_setup.h"
#include "transcoder/packet_sink.h"
#include "transcoder/run_records.h"
#include "transcoder/transcode_options.h"
#include "transcoder/transcoder.h"

std::atomic<int> transcoder_thread_count{0};

namespace {

constexpr const char* OUTPUT_FRAME_SIZE = "480x272";
constexpr int OUTPUT_SAMPLE_RATE = 44100;
constexpr int OUTPUT_CHANNELS = 2;
// Blocks from this size up (pictures: a 4K one is 12 to 25 MB) are mapped on
// their own, so they go back to the system as they are freed. Left to itself
// the C library raises both limits to the largest block freed, and from the
// second stream on a job's pictures stay in its threads' heaps after it.
constexpr int HEAP_MMAP_THRESHOLD = 1 << 20;
// The C library's own default: free memory above this at a heap's top is
// given back at once.
constexpr int HEAP_TRIM_THRESHOLD = 128 << 10;
// The job's thread as the system lists it (at most 15 characters).
constexpr const char* JOB_THREAD_NAME = "transcode job";

// One job: what the server handed it and all it makes of it. The thread owns it.
struct transcode_job {
    explicit transcode_job(transcode_job_settings given)
        : settings(std::move(given)), sink(settings.frame_count, settings.audio_only) {}

    transcode_job_settings settings;
    transcode_options_record options;
    std::unique_ptr<output_file> output;  // none when its set-up failed or it has no stream
    packet_sink sink;
};

// The job's thread; joined before the next job starts and at the program's end.
std::mutex job_thread_mutex;
std::thread job_thread;

void take_frame_rate(transcode_options_record& options, const std::string& text) {
    AVRational rate{0, 1};
    if (av_parse_video_rate(&rate, text.c_str()) < 0) {
        post_transcoder_message("Incorrect frame rate '%s' \n", text.c_str());
        return;
    }
    options.frame_rate = rate.num;
    options.frame_rate_base = rate.den;
}

// The input's picture and sound as its open found them.
void take_input_parameters(transcode_options_record& options, const input_parameters& input) {
    options.frame_width = input.frame_width;
    options.frame_height = input.frame_height;
    options.frame_aspect_ratio = input.frame_aspect_ratio;
    options.frame_pix_fmt = input.frame_pix_fmt;
    options.frame_rate = input.frame_rate;
    options.frame_rate_base = input.frame_rate_base;
    options.audio_sample_rate = input.audio_sample_rate;
    options.audio_channels = input.audio_channels;
}

// Set at every job, so that what ran before it (an input's probe decodes
// pictures too) cannot have moved the limits.
void keep_pictures_out_of_the_heap() {
    mallopt(M_MMAP_THRESHOLD, HEAP_MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, HEAP_TRIM_THRESHOLD);
}

// What the job's decoders, scaler and encoders freed stays in the heaps of
// the threads that used it until given back: an idle server would otherwise
// keep the memory of its last stream. Once per job, a few milliseconds.
void give_freed_heap_back() {
    malloc_trim(0);
}

// The options and the output context. False after a fatal set-up error.
bool set_up(transcode_job& job) {
    transcode_options_record& o = job.options;
    take_input_parameters(o, job.settings.input->parameters);
    o.thread_count = transcoder_thread_count;
    o.video_bit_rate = job.settings.video_bit_rate;
    o.audio_bit_rate = job.settings.audio_bit_rate;
    set_frame_size(o, OUTPUT_FRAME_SIZE);
    if (!select_codec(&o.audio_codec_id, AVMEDIA_TYPE_AUDIO, "mp3") ||
        !select_codec(&o.video_codec_id, AVMEDIA_TYPE_VIDEO, "mpeg4"))
        return false;
    o.audio_sample_rate = OUTPUT_SAMPLE_RATE;
    o.audio_channels = OUTPUT_CHANNELS;
    take_frame_rate(o, job.settings.frame_rate);
    const std::string name = platform::join_path(job.settings.program_folder, "output.avi");
    return open_output_file(name.c_str(), o, job.settings.input->context.get(), job.output);
}

// Set-up and the loop. False after a fatal set-up error.
bool run_job(transcode_job& job) {
    keep_pictures_out_of_the_heap();
    if (!set_up(job))
        return false;
    // Without an output a message has said why, and stopped the job.
    if (job.output)
        run_transcode(*job.output, *job.settings.input, job.options, job.sink);
    return true;
}

void report_progress_reset() {
    if (!g_pMainDlg)
        return;
    g_pMainDlg->m_nTranscodeProgress = 0;
    g_pMainDlg->m_nSendProgress = 0;
    g_pMainDlg->PostMessage(WM_PROGRESS_UPDATE);
}

// The server's release closes the input slots; the job lets go of its own
// reference to its input as it ends.
void finish_job(transcode_job& job) {
    job.output.reset();
    // Before the wait: a server whose client has finished is idle from here.
    give_freed_heap_back();
    // The stop event does not end this wait: only the server's release does.
    wait_for_stream_drained();
    report_progress_reset();
}

void transcode_thread_proc(std::unique_ptr<transcode_job> job) {
    pthread_setname_np(pthread_self(), JOB_THREAD_NAME);
    const bool ran = run_job(*job);
    // Everything the stream gets is in the rings: the sender ends with the last packet.
    transcode_output_ended_event.set();
    if (ran)
        finish_job(*job);
    job.reset();
    // Last step: the server may start the next job once this is 0.
    mark_transcode_ended();
}

void join_job_thread() {
    std::lock_guard<std::mutex> lock(job_thread_mutex);
    if (job_thread.joinable())
        job_thread.join();
}

}  // namespace

bool start_transcode_job(transcode_job_settings settings) {
    if (!settings.input || !settings.input->context)
        return false;
    auto job = std::make_unique<transcode_job>(std::move(settings));
    // The previous job has ended (its flag is down); its thread only returns.
    join_job_thread();
    std::lock_guard<std::mutex> lock(job_thread_mutex);
    transcode_output_ended_event.reset();
    mark_transcode_started();
    try {
        job_thread = std::thread(transcode_thread_proc, std::move(job));
    } catch (const std::system_error&) {
        mark_transcode_ended();
        return false;
    }
    return true;
}

void end_transcode_job() {
    std::lock_guard<std::mutex> lock(job_thread_mutex);
    if (!job_thread.joinable())
        return;
    transcode_stop_event.set();
    mark_stream_drained();
    job_thread.join();
}
