// The scaler's own thread: one picture at a time, handed over under a lock.

#include "transcoder/scale_worker.h"

#include "transcoder/upright.h"

bool scale_picture(SwsContext* scaler, AVFrame* target, const AVFrame* source) {
    return av_frame_make_writable(target) >= 0 && sws_scale_frame(scaler, target, source) >= 0;
}

bool stretch_picture(SwsContext* scaler, AVFrame* target, const AVFrame* source, picture_filter* filters) {
    return filters ? filters->stretch(scaler, target, source) : scale_picture(scaler, target, source);
}

scale_worker::scale_worker() : thread_(&scale_worker::run, this) {}

scale_worker::~scale_worker() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        // Waits for the picture in hand before quit_ is set, so the thread never leaves with a
        // target half scaled and busy_ still true.
        changed_.wait(hold, [this] { return !busy_; });
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void scale_worker::start(SwsContext* scaler, AVFrame* target, const AVFrame* source, picture_filter* filters) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        scaler_ = scaler;
        target_ = target;
        source_ = source;
        filters_ = filters;
        busy_ = true;
    }
    // One condition variable serves both waiters: run waits for busy_ and finish waits for it to
    // clear, so every change notifies all.
    changed_.notify_all();
}

bool scale_worker::finish() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return !busy_; });
    // scaled_ starts true, so a finish with no picture ever started reports success.
    return scaled_;
}

void scale_worker::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return busy_ || quit_; });
        if (quit_)
            return;
        SwsContext* scaler = scaler_;
        AVFrame* target = target_;
        const AVFrame* source = source_;
        picture_filter* filters = filters_;
        // The job is copied under the lock and scaled without it, so the transcode thread can take
        // the lock in finish while the scaler works.
        hold.unlock();
        bool scaled = stretch_picture(scaler, target, source, filters);
        hold.lock();
        scaled_ = scaled;
        busy_ = false;
        changed_.notify_all();
    }
}
