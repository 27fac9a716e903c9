#include "transcoder/input_guard.h"

#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "transcoder/ffmpeg_ptr.h"
#include "transcoder/run_records.h"

std::atomic<int64_t> input_open_limit_ms{INPUT_OPEN_LIMIT_MS};
std::atomic<int64_t> input_stall_limit_ms{INPUT_STALL_LIMIT_MS};

namespace {

// The innermost watch of each thread. FFmpeg calls the interrupt callback on
// the thread that called into it, so each thread asks only its own.
thread_local input_watch* current_watch = nullptr;

std::atomic<int> abandoning{0};

bool inputs_are_abandoned() {
    return abandoning.load() > 0;
}

// FFmpeg's interrupt callback of every input: a call no watch holds runs on
// until the program's end.
int interrupt_input_call(void*) {
    if (current_watch != nullptr)
        return current_watch->ends_call() ? 1 : 0;
    return inputs_are_abandoned() ? 1 : 0;
}

// Standard input comes through its own protocol; anything else is a file.
const char* protocols_for(const std::string& url) {
    return url.compare(0, 5, "pipe:") == 0 ? "pipe" : "file";
}

dictionary_ptr open_options(const std::string& url, const AVDictionary* hints, const char* containers) {
    AVDictionary* options = nullptr;
    av_dict_copy(&options, hints, 0);
    av_dict_set(&options, "format_whitelist", containers, 0);
    av_dict_set(&options, "protocol_whitelist", protocols_for(url), 0);
    return dictionary_ptr(options);
}

}  // namespace

input_ptr open_guarded_input(const std::string& url, const AVDictionary* hints, const char* containers) {
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr)
        return nullptr;
    context->interrupt_callback.callback = interrupt_input_call;
    context->interrupt_callback.opaque = nullptr;
    dictionary_ptr options = open_options(url, hints, containers);
    AVDictionary* raw_options = options.release();
    const int result = avformat_open_input(&context, url.c_str(), nullptr, &raw_options);
    options.reset(raw_options);
    if (result < 0)
        return nullptr;  // FFmpeg has freed the context
    return input_ptr(context);
}

int read_input_packet(AVFormatContext* input, AVPacket* packet) {
    const input_watch watch = input_watch::for_read(*input);
    const int read = av_read_frame(input, packet);
    return read < 0 && watch.cut_short() ? AVERROR_EOF : read;
}

input_watch input_watch::for_open() {
    return input_watch(input_open_limit_ms.load(), nullptr, false);
}

input_watch input_watch::for_read(const AVFormatContext& input) {
    return input_watch(input_stall_limit_ms.load(), &input, true);
}

input_watch::input_watch(int64_t limit_ms, const AVFormatContext* input, bool ends_at_stop)
    : outer_(current_watch),
      limit_ms_(limit_ms),
      limit_(clock::now() + std::chrono::milliseconds(limit_ms)),
      input_(input),
      ends_at_stop_(ends_at_stop) {
    if (input_ != nullptr && input_->pb != nullptr)
        position_ = input_->pb->pos;
    current_watch = this;
}

input_watch::~input_watch() {
    current_watch = outer_;
}

// Bytes read from the input since the last look move the limit on: a slow
// share that still answers is no stalled one.
bool input_watch::past_limit() {
    const clock::time_point now = clock::now();
    if (input_ != nullptr && input_->pb != nullptr && input_->pb->pos != position_) {
        position_ = input_->pb->pos;
        limit_ = now + std::chrono::milliseconds(limit_ms_);
    }
    return now >= limit_;
}

void input_watch::report_limit() const {
    if (input_ != nullptr)
        std::fprintf(stderr, "input %s: nothing read for %lld ms, taken as its end\n",
                     input_->url != nullptr ? input_->url : "", static_cast<long long>(limit_ms_));
    else
        std::fprintf(stderr, "input open: not done within %lld ms, given up\n", static_cast<long long>(limit_ms_));
}

bool input_watch::ends_call() {
    if (cut_short_)
        return true;
    if (inputs_are_abandoned() || (ends_at_stop_ && transcode_stop_requested())) {
        cut_short_ = true;
    } else if (past_limit()) {
        cut_short_ = true;
        report_limit();
    }
    return cut_short_;
}

inputs_abandoned::inputs_abandoned() {
    ++abandoning;
}

inputs_abandoned::~inputs_abandoned() {
    --abandoning;
}
