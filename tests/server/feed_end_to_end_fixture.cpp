/*
 * Implements the fixture that drops a feed onto a running stream server's record and then queries
 * the server over its protocol. Feed documents and enclosures are registered on the loopback HTTP
 * server. The drop target receives the resulting URL as a dropped URL data object. The host built
 * from the record, the XML HTTP request and the memory tree is kept, so a later delete-and-drop
 * reuses it. Listing, opening and item reads go through server_, so DropFeed or DropFeedAnswer has
 * to run first unless the test started the server itself.
 */
#include "tests/server/feed_end_to_end_fixture.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "feeds/enclosure_download.h"
#include "feeds/feed_drop_target.h"
#include "tests/support/protocol_client.h"

namespace test_support {

HttpResponse Answer(const std::string& body, HttpResponse::Ending ending) {
    HttpResponse answer;
    answer.body = body;
    answer.ending = ending;
    return answer;
}

FeedEndToEndFixture::FeedEndToEndFixture() : xmlHttp_(CreateXmlHttp()) {}

// Enclosure downloads are stopped first, while the server they were started for still exists.
FeedEndToEndFixture::~FeedEndToEndFixture() {
    StopEnclosureDownloads();
    server_.reset();
}

void FeedEndToEndFixture::DropFeed(const std::string& document) {
    HttpResponse response;
    response.body = document;
    DropFeedAnswer(response);
}

void FeedEndToEndFixture::DropFeedAnswer(const HttpResponse& answer) {
    const std::string url = ServeAnswer("/feed.rss", answer);
    if (!server_) server_ = std::make_unique<TestServer>();
    // The host is rebuilt on every drop and kept, because DropFeedAgain sends its key and second
    // drop through it.
    host_ = std::make_unique<CFeedHost>(CFeedHost{server_->record(), xmlHttp_.get(), tree_});
    CFeedDropTarget target(*host_);
    target.Drop(CDataObject{{DataFormat{CF_UNIFORM_RESOURCE_LOCATOR, DataMedium::GlobalMemory, url}}});
    feed_url_ = url;
}

void FeedEndToEndFixture::DropFeedAgain() {
    // Selects the first top-level feed so the Delete key removes it; at(0) throws if the tree
    // holds none.
    tree_.Select(MemoryFeedTree::ItemOf(*tree_.TopLevel().at(0)));
    OnFeedTreeKeyDown(*host_, VK_DELETE);
    CFeedDropTarget(*host_).Drop(
        CDataObject{{DataFormat{CF_UNIFORM_RESOURCE_LOCATOR, DataMedium::GlobalMemory, feed_url_}}});
}

std::string FeedEndToEndFixture::ServeEnclosure(const std::string& path, const std::string& body, bool held) {
    HttpResponse response;
    response.body = body;
    response.held = held;
    return ServeAnswer(path, response);
}

std::string FeedEndToEndFixture::ServeAnswer(const std::string& path, const HttpResponse& answer) {
    http_.Serve(path, answer);
    return http_.Url(path);
}

FeedEndToEndFixture::Texts FeedEndToEndFixture::FeedListing() {
    const ListDirReply reply = ListDir(port(), ListDirRequest("\\" + feed_url_, 65536));
    EXPECT_TRUE(reply.well_formed);
    Texts lines;
    for (const std::string& line : reply.lines) {
        // Empty lines and lines beginning "config:" are left out; 7 is that prefix's length.
        if (!line.empty() && line.compare(0, 7, "config:") != 0) lines.push_back(line);
    }
    return lines;
}

int32_t FeedEndToEndFixture::Open(const std::string& name) {
    // -99 stands for no answer at all, apart from any handle or 0 the server sends.
    return StreamOpen(port(), "streamopen filename=" + name + ".pmp").value_or(-99);
}

void FeedEndToEndFixture::OpenUntilEnded(const std::string& name) {
    EXPECT_EQ(51, Open(name));
    ASSERT_TRUE(WaitForEnclosureDownloads(DOWNLOAD_WAIT_MS)) << name << " still downloading";
}

CFeedItemPtr FeedEndToEndFixture::Item(size_t index) {
    // The record's lock is held while walking the first feed's items; index must be below their
    // count, since std::advance is unchecked.
    std::lock_guard<std::mutex> guard(server_->record().Lock());
    auto item = server_->record().m_feeds.front()->m_items.begin();
    std::advance(item, index);
    return *item;
}

FeedEndToEndFixture::Texts FeedEndToEndFixture::FilesInMovies() const {
    Texts names;
    std::error_code ignored;
    // With the error code, a missing MOVIES folder yields an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(Movies(), ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test_support
