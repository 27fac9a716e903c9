/*
 * Gives the feed tests their shared helpers: finding and reading the real podcast documents,
 * building small RSS documents, reading the stored feed URLs back from a settings file, and a
 * fixture with a settings record in a temporary folder, a request object, an in-memory feed tree
 * and a loopback HTTP server. The constructor sets the record and the request object before it
 * makes the host, because the host is built from them and the tree. Serve registers a response and
 * returns its URL. ServeDocument passes FeedDocument's bytes to Serve, so a missing document ends
 * the test before anything is served.
 */
#include "tests/feeds/feed_fixture.h"

#include <filesystem>
#include <mutex>

#include "core/ini_file.h"
#include "core/text_to_number.h"
#include "tests/support/files.h"

namespace test_support {

// VANTREL_FEED_DATA_DIR is a macro set when the tests are built; the folder is not checked here,
// only each file in FeedDocument.
std::string FeedDataFolder() {
    return VANTREL_FEED_DATA_DIR;
}

namespace {

// GTEST_SKIP returns only from the function it is written in, so here it records the skip and ends
// RecordSkip, not the test; FeedDocument has to end the test itself.
void RecordSkip(const std::string& reason) {
    GTEST_SKIP() << reason;
}

}  // namespace

// The documents live outside the repository: a clone without them skips the
// tests that need one, saying where they are looked for. The test ends here,
// as a GTEST_SKIP in its own body would end it (gtest takes the exception as
// a result already given).
std::string FeedDocument(const std::string& name) {
    const std::string path = FeedDataFolder() + "/" + name;
    if (!std::filesystem::is_regular_file(path)) {
        const std::string reason = "needs the feed test documents in " + FeedDataFolder() + " (" + name +
                                   " is not there): shared/data/feeds beside the clone, or cmake "
                                   "-DVANTREL_FEED_DATA=FOLDER";
        RecordSkip(reason);
        throw ::testing::AssertionException(
            ::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, reason.c_str()));
    }
    return read_text(path);
}

// The channel title is inserted as given, so callers write the whole title element or pass an
// empty text for none; nothing is escaped, so entity references such as &big; stay in the document
// as written.
std::string RssDocument(const std::string& channelTitle, const std::string& items, const std::string& itunesUri) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:itunes=\"" + itunesUri +
           "\">\n<channel>\n" + channelTitle + "\n" + items + "</channel>\n</rss>\n";
}

std::string RssItem(const std::string& title, const std::string& url, const std::string& length,
                    const std::string& type, const std::string& duration) {
    // Title and URL go in raw, and an empty length, type or duration leaves out its attribute or
    // element; RssItem("Ep", "u") gives <item><title>Ep</title><enclosure url="u"/></item> and a
    // newline.
    std::string item = "<item><title>" + title + "</title><enclosure url=\"" + url + "\"";
    if (!length.empty()) item += " length=\"" + length + "\"";
    if (!type.empty()) item += " type=\"" + type + "\"";
    item += "/>";
    if (!duration.empty()) item += "<itunes:duration>" + duration + "</itunes:duration>";
    return item + "</item>\n";
}

std::vector<std::string> StoredFeedUrls(const std::string& iniPath) {
    CIniFile ini;
    ini.SetFileName(iniPath);
    std::vector<std::string> urls;
    // Keys are numbered from 1 up to the stored count, so a count of 3 reads rssfeed_1, rssfeed_2
    // and rssfeed_3 from the StreamSettings section.
    const int count = TextToInt(ini.GetString("nrssfeeds", "StreamSettings"));
    for (int i = 1; i <= count; ++i) urls.push_back(ini.GetString("rssfeed_" + std::to_string(i), "StreamSettings"));
    return urls;
}

FeedFixture::FeedFixture()
    : dlg_(std::make_unique<CVantrelDlg>(folder_.path())), xmlHttp_(CreateXmlHttp()) {
    // The host is built from the record, the request object and the tree, so it is made only after
    // dlg_ and xmlHttp_ hold their objects.
    host_ = std::make_unique<CFeedHost>(CFeedHost{*dlg_, xmlHttp_.get(), tree_});
}

std::string FeedFixture::Serve(const std::string& path, const std::string& body, int status) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    http_.Serve(path, response);
    return http_.Url(path);
}

std::string FeedFixture::ServeDocument(const std::string& name) {
    return Serve("/" + name, FeedDocument(name));
}

std::vector<std::string> FeedFixture::FeedUrls() {
    // The record's mutex guards m_feeds; the URLs are copied out while it is held, so the caller
    // gets a list that a running load cannot change under it.
    std::lock_guard<std::mutex> guard(dlg_->Lock());
    std::vector<std::string> urls;
    for (const CFeedPtr& feed : dlg_->m_feeds) urls.push_back(feed->m_strUrl);
    return urls;
}

}  // namespace test_support
