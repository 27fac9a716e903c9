#pragma once
// A stream state to run the transcoder side against without the server
// thread: the ring events made fresh, a settings record in a temporary folder
// as g_pMainDlg, and the transcoder's thread count put back afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/vantrel_dlg.h"
#include "stream/stream_state.h"
#include "tests/support/temp_dir.h"
#include "transcoder/transcoder.h"

class StreamStateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_thread_count_ = transcoder_thread_count;
        folder_ = std::make_unique<test_support::TempDir>("vantrel-stream");
        dialog_ = std::make_unique<CVantrelDlg>(folder_->path());
        g_pMainDlg = dialog_.get();
        CreateStreamEvents();
        reset_slot_events();
        transcode_stop_event.reset();
        for (auto* counter : {&video_packets_written, &audio_packets_written, &frames_sent, &audio_read_index})
            *counter = 0;
        video_clock = 0;
        audio_clock = 0;
        audio_only_mode = 0;
        stream_drained = 0;
    }

    void TearDown() override {
        end_transcode();
        close_all_input_slots();
        g_pMainDlg = nullptr;
        dialog_.reset();
        transcoder_thread_count = saved_thread_count_;
    }

    // What the server hands a job on the slot's input, with the settings'
    // bit rates and the side file in the test's folder.
    transcode_job_settings job_settings(int slot, const char* rate_text, int frame_count) const {
        transcode_job_settings settings;
        settings.input = input_slot_table[slot];
        settings.frame_rate = rate_text;
        settings.video_bit_rate = 600000;
        settings.audio_bit_rate = 128000;
        settings.program_folder = folder_->path();
        settings.frame_count = frame_count;
        settings.audio_only = audio_only_mode != 0;
        return settings;
    }

    // Releases a running transcode and joins its thread.
    static void end_transcode() {
        end_transcode_job();
        ASSERT_EQ(transcode_running.load(), 0) << "the transcode thread did not end";
    }

    static bool stop_set() { return platform::wait_for_one(transcode_stop_event, 0) == 0; }

    // The texts of every WM_SERVER_MESSAGE posted so far (the queue is drained).
    std::vector<std::string> posted_texts() {
        std::vector<std::string> texts;
        for (auto& message : dialog_->Messages().drain())
            if (message.message == WM_SERVER_MESSAGE && message.text)
                texts.push_back(*message.text);
        return texts;
    }

    std::unique_ptr<test_support::TempDir> folder_;
    std::unique_ptr<CVantrelDlg> dialog_;
    int saved_thread_count_ = 0;
};
