// A feed document may declare an entity of any size and name it any number of
// times. Such a feed must fail like any other that does not load, without the
// memory its expansion would take. Each load runs in a child process, so its
// peak memory is measured apart from the rest of the test program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "feeds/rss_reader.h"
#include "tests/feeds/feed_fixture.h"
#include "tests/support/files.h"

using test_support::RssDocument;
using test_support::RssItem;

namespace {

// A load of a small document grows the process by a few MB at most.
constexpr long MAX_PEAK_GROWTH_KB = 64 * 1024;
constexpr int CHILD_WAIT_MS = 60000;
constexpr int POLL_STEP_MS = 20;

// A field of /proc/self/status in kB (VmHWM: the peak resident memory).
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

struct ChildLoad {
    bool ended = false;  // the child reported its figures within CHILD_WAIT_MS
    long result = -1;
    long peakGrowthKb = -1;
    std::string said;  // its standard error
};

// Reads the child's two figures, waiting at most until the deadline.
bool ReadFigures(int fd, long figures[2], std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    char* bytes = reinterpret_cast<char*>(figures);
    while (got < 2 * sizeof(long) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_STEP_MS) <= 0) continue;
        const ssize_t n = ::read(fd, bytes + got, 2 * sizeof(long) - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == 2 * sizeof(long);
}

class EntityExpansionTest : public test_support::FeedFixture {
protected:
    // Loads url in a forked child: a fresh request object and feed tree, the
    // fixture's record. A child's peak starts at its size when forked.
    ChildLoad LoadInChild(const std::string& url) {
        const std::string saidPath = folder_.file("child-stderr.txt");
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return {};
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            const int saidFd = ::open(saidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(saidFd, STDERR_FILENO);
            const long before = StatusKb("VmHWM:");
            std::unique_ptr<CXmlHttpRequest> xmlHttp = CreateXmlHttp();
            test_support::MemoryFeedTree tree;
            CFeedHost host{*dlg_, xmlHttp.get(), tree};
            CFeed feed;
            const long figures[2] = {LoadFeed(host, url, feed), StatusKb("VmHWM:") - before};
            std::fflush(stderr);
            const bool written = ::write(pipeFds[1], figures, sizeof figures) == sizeof figures;
            ::_exit(written ? 0 : 1);
        }
        ::close(pipeFds[1]);
        ChildLoad load;
        long figures[2] = {-1, -1};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_WAIT_MS);
        load.ended = pid > 0 && ReadFigures(pipeFds[0], figures, deadline);
        ::close(pipeFds[0]);
        if (pid > 0) {
            if (!load.ended) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        load.result = figures[0];
        load.peakGrowthKb = figures[1];
        load.said = test_support::read_text(saidPath);
        return load;
    }
};

std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The document with one entity "big" of the given text declared in its DOCTYPE.
std::string WithEntity(std::string document, const std::string& text) {
    document.insert(document.find("<rss"), "<!DOCTYPE rss [<!ENTITY big \"" + text + "\">]>\n");
    return document;
}

TEST_F(EntityExpansionTest, AFeedWhoseEntitiesExpandBeyondTheBoundsFailsWithoutTheMemory) {
    const std::string huge(100000, 'x');
    const std::string thousands = Repeated("&big;", 2000);
    const std::string item = RssItem("Ep", "http://h/e.mp3");
    std::string smallItems;
    for (int i = 0; i < 1000; ++i) smallItems += RssItem("&big;", "http://h/" + std::to_string(i) + ".mp3");
    const struct {
        const char* name;
        std::string document;
        int result;
    } cases[] = {
        {"channel title", WithEntity(RssDocument("<title>" + thousands + "</title>", item), huge), 0},
        {"item title", WithEntity(RssDocument("<title>T</title>", RssItem(thousands, "http://h/e.mp3")), huge), 0},
        {"enclosure url", WithEntity(RssDocument("<title>T</title>", RssItem("Ep", "http://h/" + thousands)), huge), 0},
        // Each title takes 3000 bytes: well below the bound of one title, but
        // the whole document grows to some twenty-five times its size.
        {"many small titles", WithEntity(RssDocument("<title>T</title>", smallItems), std::string(3000, 'y')), 0},
        // Entities as feeds use them: a few KB in one title, a few titles.
        {"a few KB", WithEntity(RssDocument("<title>&big; &big;</title>", Repeated(RssItem("&big;", "http://h/e.mp3"), 3)),
                                std::string(1500, 'z')),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = Serve("/feed", c.document);
        const ChildLoad load = LoadInChild(url);
        ASSERT_TRUE(load.ended) << "no figures from the child: it crashed, or ran past " << CHILD_WAIT_MS << " ms";
        EXPECT_EQ(c.result, load.result);
        EXPECT_LT(load.peakGrowthKb, MAX_PEAK_GROWTH_KB) << "document of " << c.document.size() << " bytes";
        if (c.result == 1) {
            EXPECT_EQ("", load.said);
            continue;
        }
        const std::string opening = "vantrel: feed " + url + " not loaded: ";
        EXPECT_EQ(0u, load.said.find(opening)) << load.said;
        EXPECT_EQ(1, std::count(load.said.begin(), load.said.end(), '\n')) << load.said;
    }
}

}  // namespace
