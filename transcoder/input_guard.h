#pragma once
// What an input may do. It is read only as one of the media containers the
// server serves (no text, picture, playlist or device reader runs on a file,
// and nothing it names is opened), from the local file system only; and every
// FFmpeg call that may block on it can be cut short: the open of an input
// with all that is read to know it has a deadline, a read of the job ends
// when the input gives nothing for a while or the stop event is set, and the
// program's end ends them all at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "stream/stream_state.h"
#include "transcoder/transcoder.h"  // inputs_abandoned

struct AVDictionary;
struct AVFormatContext;
struct AVPacket;

// FFmpeg's names of the demuxers of the served containers: AVI; MP4, MOV,
// M4A, M4V; MPEG program streams (MPG, MPEG, VOB) and MPEG video and MPEG-4
// video elementary streams; MPEG-TS (TS, M2TS); Matroska and WebM; ASF (WMA,
// WMV); MP3; WAV; Ogg (OGG, OPUS); FLAC; AAC in ADTS (a podcast's episode);
// FLV.
constexpr const char* SERVED_CONTAINERS = "avi,mov,mpeg,mpegvideo,m4v,mpegts,matroska,asf,mp3,wav,ogg,flac,aac,flv";

// How long the open of one input may take, with its probe, its length and its
// seek; and how long a read of the job may go without a byte from the input.
constexpr int64_t INPUT_OPEN_LIMIT_MS = 15000;
constexpr int64_t INPUT_STALL_LIMIT_MS = 10000;
// The values in force; tests shorten them.
extern std::atomic<int64_t> input_open_limit_ms;
extern std::atomic<int64_t> input_stall_limit_ms;

// Opens url (a local file, or "pipe:" for standard input) as one of the
// containers (FFmpeg's demuxer names, comma-separated), with the guard's
// interrupt callback on it. hints are demuxer options; they are copied. Null
// when it does not open.
input_ptr open_guarded_input(const std::string& url, const AVDictionary* hints = nullptr,
                             const char* containers = SERVED_CONTAINERS);

// av_read_frame under the guard. A read the stop event ends, or that gets no
// byte from the input for the stall limit (a live playlist waiting for its
// next part, a share that stopped answering), ends the input: AVERROR_EOF.
int read_input_packet(AVFormatContext* input, AVPacket* packet);

// Holds the input calls of the calling thread to one bound while it lives.
// Several may nest; the innermost one holds.
class input_watch {
public:
    // The open of an input and all that is read to know it: a deadline of
    // input_open_limit_ms for the whole.
    static input_watch for_open();
    // One read of the job on the input: ends at the stop event, or when the
    // input gives no byte for input_stall_limit_ms.
    static input_watch for_read(const AVFormatContext& input);

    ~input_watch();
    input_watch(const input_watch&) = delete;
    input_watch& operator=(const input_watch&) = delete;

    // Whether a call was cut short under the watch: what it opened or read
    // then is incomplete.
    bool cut_short() const { return cut_short_; }

    // The interrupt callback's question: whether the call now running is to
    // end. A yes is remembered.
    bool ends_call();

private:
    using clock = std::chrono::steady_clock;
    input_watch(int64_t limit_ms, const AVFormatContext* input, bool ends_at_stop);
    bool past_limit();
    void report_limit() const;

    input_watch* outer_;
    int64_t limit_ms_;
    clock::time_point limit_;
    const AVFormatContext* input_;  // its reading moves the limit on; null: a fixed deadline
    int64_t position_ = -1;         // where its reading stood when last looked at
    bool ends_at_stop_;
    bool cut_short_ = false;
};
