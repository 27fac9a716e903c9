// What a host can make an enclosure download do: send without end, compress a
// small answer into a huge one, trickle, or fill the disk. Each such download
// stops in bounded time and fails as any other does: no file kept, the item
// answers 0. And a feed item named like a download's temporary file is never
// taken for one.

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "feeds/enclosure_download.h"
#include "stream/stream_state.h"
#include "tests/feeds/feed_fixture.h"
#include "tests/server/feed_end_to_end_fixture.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"

using test_support::Answer;
using test_support::HttpResponse;
using test_support::RssDocument;
using test_support::RssItem;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

class BoundedDownloadTest : public test_support::FeedEndToEndFixture {
protected:
    ~BoundedDownloadTest() override {
        SetEnclosureDownloadLimits(EnclosureDownloadLimits{});
        SetEnclosureRetryDelay(ENCLOSURE_RETRY_DELAY);
    }

    // The texts of the boxes posted since the last look.
    Texts Boxes() {
        Texts texts;
        for (platform::PostedMessage& message : server_->record().Messages().drain()) {
            if (message.message == WM_SERVER_MESSAGE && message.text) texts.push_back(*message.text);
        }
        return texts;
    }
    // The item failed as any failed download does: no file, the answer 0, one box.
    void ExpectFailed(size_t index, const std::string& name, const std::string& boxOpening) {
        EXPECT_EQ(FEED_ITEM_FAILED, Item(index)->m_nState.load());
        EXPECT_EQ(Texts{}, FilesInMovies());
        EXPECT_EQ(0, Open(name));
        const Texts boxes = Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(0u, boxes[0].find(boxOpening)) << boxes[0];
    }
};

TEST_F(BoundedDownloadTest, AnEnclosureWithoutEndStopsPastItsBoundAndKeepsNothing) {
    constexpr uint64_t MAX_BYTES = 8 * MiB;  // where neither the host nor the feed gives a length
    EnclosureDownloadLimits limits;
    limits.maxBytes = MAX_BYTES;
    SetEnclosureDownloadLimits(limits);
    const HttpResponse endless = Answer(std::string(64 * 1024, 'e'), HttpResponse::Ending::Endless);
    HttpResponse packed = Answer(test_support::GzipRepeated('p', 40 * MiB));
    packed.content_encoding = "gzip";  // announces some 260 KB, which decode to 40 MiB
    const struct {
        const char* title;
        const char* path;
        HttpResponse answer;
        const char* length;  // the feed's
    } cases[] = {
        {"Endless with the feed's length", "/endless-known.mp3", endless, "1000"},
        {"Endless without any length", "/endless.mp3", endless, ""},
        {"Compressed far beyond the host's length", "/packed.mp3", packed, ""},
    };
    std::string items;
    for (const auto& c : cases) items += RssItem(c.title, ServeAnswer(c.path, c.answer), c.length, "audio/mp3");
    DropFeed(RssDocument("<title>Without end</title>", items));
    FeedListing();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        OpenUntilEnded(cases[i].title);
        ExpectFailed(i, cases[i].title, "Error while downloading \"" + http_.Url(cases[i].path) + "\" : ");
        EXPECT_EQ(1, http_.RequestCount(cases[i].path));
    }
}

TEST_F(BoundedDownloadTest, ATricklingEnclosureFailsAsAStallDoes) {
    EnclosureDownloadLimits limits;
    limits.rateWindow = std::chrono::seconds(2);
    SetEnclosureDownloadLimits(limits);
    // Ten bytes a second: never a second without one, never anywhere near the end.
    const std::string body(100000, 't');
    DropFeed(RssDocument("<title>Slow</title>",
                         RssItem("Trickle", ServeAnswer("/trickle.mp3", Answer(body, HttpResponse::Ending::Trickle)),
                                 std::to_string(body.size()), "audio/mp3")));
    FeedListing();
    OpenUntilEnded("Trickle");
    ExpectFailed(0, "Trickle", "Error while downloading \"" + http_.Url("/trickle.mp3") + "\" : ");
}

// The margin set above what the disk holds free: no block may be written.
TEST_F(BoundedDownloadTest, ADownloadThatWouldLeaveTooLittleFreeSpaceFailsAndKeepsNothing) {
    const std::string episode = test_support::read_text(test_support::test_clip(test_support::clip_kind::mp3_audio));
    DropFeed(RssDocument("<title>Full</title>",
                         RssItem("Episode", ServeEnclosure("/episode.mp3", episode), "", "audio/mp3")));
    FeedListing();
    struct statvfs disk {};
    ASSERT_EQ(0, ::statvfs(server_->program_folder().path().c_str(), &disk));
    EnclosureDownloadLimits limits;
    limits.diskMarginBytes = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize + 1024 * MiB;
    SetEnclosureDownloadLimits(limits);
    OpenUntilEnded("Episode");
    ExpectFailed(0, "Episode", "Error while writing file \"" + Movies() + "/episode.mp3\" : ");

    // With room on the disk the same download goes through.
    SetEnclosureDownloadLimits(EnclosureDownloadLimits{});
    SetEnclosureRetryDelay(std::chrono::milliseconds(0));
    OpenUntilEnded("Episode");
    EXPECT_EQ(FEED_ITEM_DONE, Item(0)->m_nState.load());
    EXPECT_TRUE(episode == test_support::read_text(Movies() + "/episode.mp3"));
}

// Every download clears the temporary files that killed runs left behind; an
// enclosure whose own name looks like one stays, and is fetched once.
TEST_F(BoundedDownloadTest, AnEnclosureNamedLikeATemporaryFileDownloadsOnceAndStays) {
    const std::string episode = test_support::read_text(test_support::test_clip(test_support::clip_kind::mp3_audio));
    const struct {
        const char* title;
        const char* path;
        const char* file;  // in MOVIES
    } cases[] = {
        {"Dotted", "/.download-episode.mp3", ".download-episode.mp3"},
        {"Six letters", "/.download-Ab12Cd", ".download-Ab12Cd.mp3"},
        {"Plain", "/download-Ab12Cd.mp3", "download-Ab12Cd.mp3"},
        {"Later", "/later.mp3", "later.mp3"},
    };
    std::string items;
    for (const auto& c : cases) items += RssItem(c.title, ServeEnclosure(c.path, episode + c.title), "", "audio/mp3");
    DropFeed(RssDocument("<title>Look-alikes</title>", items));
    FeedListing();
    Texts files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        OpenUntilEnded(c.title);  // each download clears leftovers first
        files.push_back(c.file);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, FilesInMovies());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_GE(Open(std::string(c.title) + "[downloaded]"), 1);
        EXPECT_EQ(1, http_.RequestCount(c.path));
        EXPECT_TRUE(episode + c.title == test_support::read_text(Movies() + "/" + c.file));
    }
    EXPECT_EQ(Texts{}, Boxes());
}

}  // namespace
