// The enclosure download as "streamopen" starts it, against a real HTTP server
// on loopback: the file appears under its local name only when all of it came
// with a success status; any failure leaves no file and the item failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feeds/enclosure_download.h"
#include "platform/event.h"
#include "stream/stream_state.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/media_clips.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace fs = std::filesystem;
using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::TestServer;

namespace {

// The feed's address; start() lists the folder named by a backslash and this address before any
// test opens an item.
constexpr char FEED_URL[] = "https://feeds.example/podcast";
constexpr int DOWNLOAD_WAIT_MS = 20000;

// Each test serves enclosures from http_ (one test adds a second HttpServer) and opens feed items
// through a TestServer by the names the PSP would ask for. It then waits for the download thread
// and checks the item's state and local path, the files in MOVIES and the messages posted to the
// record.
class EnclosureDownloadTest : public ::testing::Test {
protected:
    // Restores the retry delay that other tests expect and stops every running download while the
    // server and its record still stand. Only then is the server released. http_ is a member, so
    // it is destroyed after this body.
    ~EnclosureDownloadTest() override {
        SetEnclosureRetryDelay(ENCLOSURE_RETRY_DELAY);
        StopEnclosureDownloads();
        server_.reset();
    }

    // One feed whose items have the given titles and enclosure URLs.
    void start(const std::vector<std::pair<std::string, std::string>>& items) {
        // Items go both into the feed and into items_, so a test can reach the item with the same
        // index as in the list it passed and watch its state and path.
        auto feed = std::make_shared<CFeed>();
        feed->m_strUrl = FEED_URL;
        for (const auto& [title, url] : items) {
            auto item = std::make_shared<CFeedItem>();
            item->m_strTitle = title;
            item->m_strEnclosureUrl = url;
            item->m_strLength = "4";  // a length every whole body here reaches
            item->m_strType = "audio/wav";
            feed->m_items.push_back(item);
            items_.push_back(item);
        }
        // The record gets this one feed before the server starts serving.
        server_ = std::make_unique<TestServer>([&](CVantrelDlg& record) { record.m_feeds = {feed}; });
        test_support::ListDir(port(), test_support::ListDirRequest(std::string("\\") + FEED_URL, 4096));
    }
    uint16_t port() const { return server_->port(); }

    // -99 stands for "no answer". None of the expected answers (51, 1 or 0) equals it, so a
    // missing reply fails the check instead of passing.
    int32_t open_name(const std::string& name) {
        return test_support::StreamOpen(port(), "streamopen filename=" + name + ".pmp").value_or(-99);
    }
    std::string movies() const { return server_->program_folder().file("MOVIES"); }
    std::string local_path(const CFeedItem& item) {
        // The path is read under the record's lock because a download may still be running and
        // setting it.
        std::lock_guard<std::mutex> lock(server_->record().Lock());
        return item.m_strLocalPath;
    }
    // is_directory returns false both when MOVIES does not exist and when it is a plain file, as
    // in the write test. In both cases the list is empty. The error_code keeps a failing directory
    // walk from throwing.
    std::vector<std::string> files_in_movies() const {
        std::vector<std::string> names;
        std::error_code ignored;
        if (fs::is_directory(movies())) {
            for (const auto& entry : fs::directory_iterator(movies(), ignored)) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }
    // Each call drains the record's queue, so two calls in a row never see the same message.
    std::vector<std::string> messages() {
        std::vector<std::string> texts;
        for (const platform::PostedMessage& message : server_messages()) texts.push_back(*message.text);
        return texts;
    }
    // The WM_SERVER_MESSAGE posts since the last look, each the text of a box.
    std::vector<platform::PostedMessage> server_messages() {
        std::vector<platform::PostedMessage> posted;
        // Messages of other kinds, and server messages without text, are dropped here. They are
        // gone for any later look too.
        for (platform::PostedMessage& message : server_->record().Messages().drain()) {
            if (message.message == WM_SERVER_MESSAGE && message.text) posted.push_back(std::move(message));
        }
        return posted;
    }
    // Asks for the item as the PSP does and waits until its download has ended.
    void open_until_ended(const std::string& name) {
        // A failed ASSERT here returns only from this helper. The calling test goes on, with the
        // failure recorded.
        EXPECT_EQ(51, open_name(name));
        ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    }

    // A failed download is reported, but a stream the PSP is watching meanwhile goes on.
    static void expect_no_stream_stopped() {
        // A timeout of 0 only polls; a nonzero result means the stop event is not set. Tests reset
        // the event first, so a set seen here would have come from the failed download.
        ASSERT_TRUE(transcode_stop_event.valid());
        EXPECT_NE(0, platform::wait_for_one(transcode_stop_event, 0));
    }

    HttpServer http_;
    std::unique_ptr<TestServer> server_;
    std::vector<CFeedItemPtr> items_;
};

TEST_F(EnclosureDownloadTest, AnItemNotOnDiskIsDownloadedOnceThenStreamed) {
    const std::string body = test_support::read_text(test_support::test_clip(test_support::clip_kind::wav_audio));
    HttpResponse held;
    held.body = body;
    // The server holds the answer until Release(), so the download is still running while the item
    // is opened twice more.
    held.held = true;
    http_.Serve("/one.wav", held);
    start({{"Episode One", http_.Url("/one.wav")}});
    ASSERT_FALSE(fs::exists(movies()));
    CFeedItem& item = *items_[0];

    EXPECT_EQ(51, open_name("Episode One"));
    EXPECT_EQ(FEED_ITEM_DOWNLOADING, item.m_nState.load());
    // The name with "[downloading]" reaches the same item. The request count of 1 below shows it
    // started no second fetch.
    EXPECT_EQ(51, open_name("Episode One[downloading]"));
    EXPECT_EQ(FEED_ITEM_DOWNLOADING, item.m_nState.load());
    EXPECT_EQ("", local_path(item));

    http_.Release();
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    EXPECT_EQ(FEED_ITEM_DONE, item.m_nState.load());
    const std::string expected = movies() + "/4one.wav";
    EXPECT_EQ(expected, local_path(item));
    EXPECT_EQ(body, test_support::read_text(expected));
    EXPECT_EQ(std::vector<std::string>{"4one.wav"}, files_in_movies());
    EXPECT_EQ(1, http_.RequestCount("/one.wav"));
    EXPECT_TRUE(messages().empty());

    // Once the item is done, this name is answered with 1, and the request count stays at 1: the
    // file on disk is used and nothing is fetched again.
    EXPECT_EQ(1, open_name("Episode One[downloaded]"));
    EXPECT_EQ(1, http_.RequestCount("/one.wav"));
}

TEST_F(EnclosureDownloadTest, AFailedDownloadLeavesNoFileAnswersZeroAndIsRetriedAfterTheDelay) {
    HttpResponse not_found;
    not_found.status = 404;
    not_found.body = "no such episode";
    HttpResponse cut;
    cut.body = std::string(300000, 'x');
    // The body is long enough to be cut partway. The download must treat a short body as a failure
    // even though the status was a success.
    cut.ending = HttpResponse::Ending::CutHalfway;
    HttpResponse server_error;
    server_error.status = 500;
    server_error.body = "oops";
    http_.Serve("/gone.wav", not_found);
    http_.Serve("/cut.wav", cut);
    http_.Serve("/error.wav", server_error);
    const struct {
        const char* title;
        std::string url;
    } cases[] = {
        {"Gone", http_.Url("/gone.wav")},
        {"Cut", http_.Url("/cut.wav")},
        {"Broken", http_.Url("/error.wav")},
        {"Nobody", "http://127.0.0.1:1/nobody.wav"},  // nothing listens there
        {"Local", "file:///etc/hostname"},             // only http and https are fetched
    };
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& c : cases) items.emplace_back(c.title, c.url);
    start(items);

    // Each item fails in its own way: an HTTP 404, a cut body, an HTTP 500, a refused connection
    // and a scheme that is not fetched. Every one must end as FEED_ITEM_FAILED, with no file and
    // exactly one message.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        transcode_stop_event.reset();
        EXPECT_EQ(51, open_name(cases[i].title));
        ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
        EXPECT_EQ(FEED_ITEM_FAILED, items_[i]->m_nState.load());
        EXPECT_EQ("", local_path(*items_[i]));
        EXPECT_TRUE(files_in_movies().empty());
        // With the default retry delay, an open right after a failure is answered with 0 and
        // starts no fetch. That is why the count for "/gone.wav" ends at 2, not 3.
        EXPECT_EQ(0, open_name(cases[i].title));
        const std::vector<std::string> texts = messages();
        ASSERT_EQ(1u, texts.size());
        // find returning 0 means the text starts with this prefix. The error detail after the
        // colon varies by case.
        EXPECT_EQ(0u, texts[0].find("Error while downloading \"" + cases[i].url + "\" : ")) << texts[0];
        expect_no_stream_stopped();
    }

    // Once the enclosure is there, the first request after the retry delay downloads it.
    SetEnclosureRetryDelay(std::chrono::milliseconds(0));
    HttpResponse fixed;
    fixed.body = "now it is here";
    http_.Serve("/gone.wav", fixed);
    EXPECT_EQ(51, open_name("Gone"));
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    EXPECT_EQ(FEED_ITEM_DONE, items_[0]->m_nState.load());
    EXPECT_EQ("now it is here", test_support::read_text(movies() + "/4gone.wav"));
    EXPECT_EQ(2, http_.RequestCount("/gone.wav"));
}

TEST_F(EnclosureDownloadTest, AFileThatCannotBeWrittenIsReportedWithItsName) {
    HttpResponse ok;
    ok.body = "episode";
    http_.Serve("/one.wav", ok);
    start({{"Episode One", http_.Url("/one.wav")}});
    // A plain file takes the place of the MOVIES folder, so the file cannot be created beneath it.
    // The test expects the system's error text to end the message.
    std::ofstream(movies()) << "a file where the folder should be";
    transcode_stop_event.reset();

    EXPECT_EQ(51, open_name("Episode One"));
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    EXPECT_EQ(FEED_ITEM_FAILED, items_[0]->m_nState.load());
    EXPECT_EQ("", local_path(*items_[0]));
    const std::vector<std::string> texts = messages();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Error while writing file \"" + movies() + "/4one.wav\" : Not a directory", texts[0]);
    expect_no_stream_stopped();
}

// Signed and tracking addresses carry queries longer than a file name may be.
TEST_F(EnclosureDownloadTest, AnEnclosureWithAVeryLongNameIsDownloadedUnderAShortenedOne) {
    HttpResponse ok;
    ok.body = "long episode";
    const std::string signed_path = "/long.wav?signature=" + std::string(300, 'a');
    http_.Serve(signed_path, ok);
    start({{"Long", http_.Url(signed_path)}});

    EXPECT_EQ(51, open_name("Long"));
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(FEED_ITEM_DONE, items_[0]->m_nState.load());
    const std::string path = local_path(*items_[0]);
    EXPECT_EQ("long episode", test_support::read_text(path));
    EXPECT_EQ(movies(), fs::path(path).parent_path().string());
    // 255 bytes is the usual limit on one file name, which the 300-byte signature alone would
    // pass.
    EXPECT_LE(fs::path(path).filename().string().size(), 255u);
    // The name the next reading of the feed looks for.
    std::lock_guard<std::mutex> lock(server_->record().Lock());
    // Rebuilding the path from the program folder, the item and the extension list must give the
    // same shortened name. Otherwise a later reading of the feed would not find the file.
    EXPECT_EQ(path, FeedItemLocalPath(server_->program_folder().path(), *items_[0],
                                      server_->record().m_extensionList));
}

// A download cut short by a crash leaves its temporary file; the next download
// clears such leftovers, but never the file of one that is still running.
TEST_F(EnclosureDownloadTest, LeftoversOfAnEndedRunAreClearedButNotARunningDownload) {
    HttpResponse held;
    held.body = std::string(1000, 'h');
    held.held = true;
    HttpResponse quick;
    quick.body = "quick";
    // A second host answers at once while http_ holds its answer, so one download can finish while
    // the other still runs.
    HttpServer other_host;  // serves while the first one holds its answer
    http_.Serve("/held.wav", held);
    other_host.Serve("/quick.wav", quick);
    start({{"Held", http_.Url("/held.wav")}, {"Quick", other_host.Url("/quick.wav")}});
    fs::create_directories(movies());
    // The leftover is named like a download's temporary file, so the next download counts it as a
    // leftover to clear.
    const std::string leftover = movies() + "/download-Ab12Cd";
    std::ofstream(leftover) << "half of an earlier episode";

    EXPECT_EQ(51, open_name("Held"));
    bool held_running = false;
    // Polls for up to 200 times 20 ms, about 4 seconds, until the held request has reached the
    // server.
    for (int i = 0; i < 200 && !held_running; ++i) {
        held_running = http_.RequestCount("/held.wav") == 1;
        if (!held_running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held_running);
    // The leftover is gone once the held download has started, and the only file left in MOVIES is
    // that download's own temporary one.
    EXPECT_FALSE(fs::exists(leftover));
    const std::vector<std::string> running = files_in_movies();
    ASSERT_EQ(1u, running.size());
    EXPECT_EQ(0u, running[0].find("download-"));
    EXPECT_EQ(51, open_name("Quick"));
    bool quick_done = false;
    // Polls for up to 250 times 20 ms, about 5 seconds, until the quick item is done.
    for (int i = 0; i < 250 && !quick_done; ++i) {
        quick_done = items_[1]->m_nState.load() == FEED_ITEM_DONE;
        if (!quick_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(quick_done);
    // The quick download finished and cleared leftovers again, yet the running download's
    // temporary file is still there.
    EXPECT_TRUE(fs::exists(movies() + "/" + running[0]));

    http_.Release();
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS));
    EXPECT_EQ(std::vector<std::string>{}, messages());
    EXPECT_EQ(FEED_ITEM_DONE, items_[0]->m_nState.load());
    EXPECT_EQ(held.body.size(), test_support::read_text(movies() + "/4held.wav").size());
    EXPECT_EQ((std::vector<std::string>{"4held.wav", "4quick.wav"}), sorted(files_in_movies()));
}

TEST_F(EnclosureDownloadTest, StoppingTheDownloadsEndsOneThatIsWaitingForData) {
    HttpResponse held;
    held.body = "never sent";
    held.held = true;
    http_.Serve("/slow.wav", held);
    start({{"Slow", http_.Url("/slow.wav")}});
    EXPECT_EQ(51, open_name("Slow"));
    // Stopping must wake the download that waits on the held answer. WaitForEnclosureDownloads(0)
    // then reports it ended without waiting. The item goes back to FEED_ITEM_NONE, not failed, and
    // leaves no file.
    StopEnclosureDownloads();
    EXPECT_TRUE(WaitForEnclosureDownloads(0));
    EXPECT_EQ(FEED_ITEM_NONE, items_[0]->m_nState.load());
    EXPECT_TRUE(files_in_movies().empty());
}

// Feeds write enclosure URLs as they come: blanks and bytes that are no URL
// characters are escaped for the fetch; the local name keeps them as written.
TEST_F(EnclosureDownloadTest, AnEnclosureUrlWithBlanksOrOtherBytesOutsideUrlsIsFetchedEscaped) {
    // The expected local names show the rules. Only the last path segment is kept. A query's "?"
    // becomes "_" and the name gets ".mpg". Leading blanks are dropped. A sequence already escaped
    // is not escaped twice, and keeps "%20" in both the fetch and the name.
    const struct {
        const char* title;
        std::string url;     // as the feed writes it
        const char* served;  // the path the server is asked for
        const char* local;   // the file in MOVIES
    } cases[] = {
        {"Blank", http_.Url("/my episode.wav"), "/my%20episode.wav", "4my episode.wav"},
        {"Accented", http_.Url("/caf\xC3\xA9 \"live\".wav"), "/caf%C3%A9%20%22live%22.wav",
         "4caf\xC3\xA9 \"live\".wav"},
        {"Query", http_.Url("/show.wav?from=a b|c"), "/show.wav?from=a%20b%7Cc", "4show.wav_from=a b|c.mpg"},
        {"Folder", http_.Url("/in dir/{x}.wav"), "/in%20dir/%7Bx%7D.wav", "4{x}.wav"},
        {"Leading blanks", "  " + http_.Url("/padded.wav"), "/padded.wav", "4padded.wav"},
        {"Escaped already", http_.Url("/done%20before.wav"), "/done%20before.wav", "4done%20before.wav"},
    };
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& c : cases) {
        HttpResponse ok;
        ok.body = std::string("body of ") + c.title;
        http_.Serve(c.served, ok);
        items.emplace_back(c.title, c.url);
    }
    start(items);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        open_until_ended(cases[i].title);
        EXPECT_EQ(std::vector<std::string>{}, messages());
        EXPECT_EQ(1, http_.RequestCount(cases[i].served));
        EXPECT_EQ(FEED_ITEM_DONE, items_[i]->m_nState.load());
        const std::string expected = movies() + "/" + cases[i].local;
        EXPECT_EQ(expected, local_path(*items_[i]));
        EXPECT_EQ(std::string("body of ") + cases[i].title, test_support::read_text(expected));
    }
}

// The PSP asks for an item again and again while its enclosure keeps failing:
// one box at a time for that download, while another download has its own.
TEST_F(EnclosureDownloadTest, RetriesOfAFailingDownloadShowOneBoxUntilItIsDismissed) {
    HttpResponse not_found;
    not_found.status = 404;
    http_.Serve("/gone.wav", not_found);
    http_.Serve("/lost.wav", not_found);
    start({{"Gone", http_.Url("/gone.wav")}, {"Lost", http_.Url("/lost.wav")}});
    SetEnclosureRetryDelay(std::chrono::milliseconds(0));
    // Eight failing opens with no retry delay: every one fetches again, but only the first failure
    // posts a box.
    constexpr int RETRIES = 8;
    for (int retry = 0; retry < RETRIES; ++retry) open_until_ended("Gone");
    EXPECT_EQ(RETRIES, http_.RequestCount("/gone.wav"));  // each retry still tries
    const std::vector<platform::PostedMessage> gone = server_messages();
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ("Error while downloading \"" + http_.Url("/gone.wav") + "\" : The requested URL returned error: 404",
              *gone[0].text);
    // wParam names the failing download. It is nonzero and differs between "Gone" and "Lost", and
    // it is what EnclosureFailureDismissed takes.
    EXPECT_NE(0u, gone[0].wParam);

    open_until_ended("Lost");
    const std::vector<platform::PostedMessage> lost = server_messages();
    ASSERT_EQ(1u, lost.size());
    EXPECT_NE(std::string::npos, lost[0].text->find("/lost.wav"));
    EXPECT_NE(gone[0].wParam, lost[0].wParam);

    // Once the box for "Gone" is dismissed, its next failure posts a box again, but only one for
    // the next two failures.
    EnclosureFailureDismissed(gone[0].wParam);
    open_until_ended("Gone");
    open_until_ended("Gone");
    const std::vector<platform::PostedMessage> again = server_messages();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(*gone[0].text, *again[0].text);
    EnclosureFailureDismissed(again[0].wParam);
    EnclosureFailureDismissed(lost[0].wParam);
}

}  // namespace
