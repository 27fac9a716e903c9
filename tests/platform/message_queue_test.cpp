/*
 * Checks MessageQueue from outside. Messages go in through post, with or without an owned text,
 * and come out through take, which can wait up to a limit, or drain, which empties the queue. The
 * tests fix the order messages come out in, the merging of an equal textless message that is still
 * waiting, the bound MAX_QUEUED_MESSAGES that keeps the oldest, and a listener called once for
 * each message actually added. The waiting tests post only after the taking thread sleeps, so the
 * take has surely blocked first.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

using namespace platform;

TEST(MessageQueue, KeepsOrderAndOwnsTexts) {
    MessageQueue queue;
    queue.post(WM_USER + 1, 7);
    queue.post(WM_USER + 2, 8, std::string("file.avi"));
    // A std::string and a unique_ptr text must both arrive as an owned text; a post without one
    // leaves text null.
    queue.post(WM_USER + 3, 9, std::make_unique<std::string>("done"));
    EXPECT_EQ(queue.size(), 3u);

    auto first = queue.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, WM_USER + 1);
    EXPECT_EQ(first->wParam, 7u);
    EXPECT_EQ(first->text, nullptr);

    auto rest = queue.drain();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].message, WM_USER + 2);
    ASSERT_TRUE(rest[0].text);
    EXPECT_EQ(*rest[0].text, "file.avi");
    EXPECT_EQ(*rest[1].text, "done");
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.take());
}

TEST(MessageQueue, TakeWaitsForAPostOrItsLimit) {
    MessageQueue queue;
    const auto start = std::chrono::steady_clock::now();
    // With an empty queue and a 30 ms limit, take gives nothing and must have waited; the 29 ms
    // floor leaves one millisecond of slack.
    EXPECT_FALSE(queue.take(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

    const test_support::thread_id taker = test_support::this_thread_id();
    std::thread poster([&] {
        // Posted once the take waits.
        test_support::eventually([&] { return test_support::thread_sleeps(taker); });
        queue.post(WM_USER + 5, 1);
    });
    auto message = queue.take(-1);
    poster.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_USER + 5);
}

// Posters on several threads: nothing lost, each thread's messages in order.
TEST(MessageQueue, ConcurrentPostersLoseNothing) {
    constexpr int THREADS = 4;
    // If the bound were 1000, each of 4 threads posts 250, and the 1000 posts in all never pass
    // the bound, so none is dropped; different wParams and texts keep any from merging.
    constexpr int PER_THREAD = static_cast<int>(MAX_QUEUED_MESSAGES) / THREADS;  // all fit within the bound
    MessageQueue queue;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([&queue, t] {
            for (int i = 0; i < PER_THREAD; ++i) queue.post(WM_USER + t, i, std::to_string(i));
        });
    }
    std::vector<int> next(THREADS, 0);
    int received = 0;
    while (received < THREADS * PER_THREAD) {
        auto message = queue.take(5000);
        ASSERT_TRUE(message) << "after " << received << " messages";
        // The posting thread's index comes back from the message number, and next[t] holds the
        // wParam that thread must send next, so any reordering within one thread fails at once.
        const int t = static_cast<int>(message->message - WM_USER);
        ASSERT_EQ(message->wParam, static_cast<uintptr_t>(next[t]));
        ASSERT_EQ(*message->text, std::to_string(next[t]));
        ++next[t];
        ++received;
    }
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(queue.size(), 0u);
}

// A message without a text that is still waiting covers a later equal one;
// a text, another message number or another wParam does not.
TEST(MessageQueue, AWaitingMessageWithoutTextCoversALaterEqualOne) {
    struct Post {
        unsigned message;
        uintptr_t wParam;
        const char* text;  // nullptr: none
    };
    struct Case {
        const char* name;
        std::vector<Post> posts;
        std::vector<unsigned> queued;
    };
    const unsigned A = WM_USER + 3, B = WM_USER + 1;
    // queued lists the message numbers drain returns: in "between others" the second A and the
    // second B merge into the first ones, since both are still waiting.
    const std::vector<Case> cases = {
        {"repeats", {{A, 0, nullptr}, {A, 0, nullptr}, {A, 0, nullptr}}, {A}},
        {"between others", {{A, 0, nullptr}, {B, 0, nullptr}, {A, 0, nullptr}, {B, 0, nullptr}}, {A, B}},
        {"other wParam", {{A, 0, nullptr}, {A, 1, nullptr}}, {A, A}},
        {"texts", {{A, 0, "one"}, {A, 0, "one"}}, {A, A}},
        {"text after none", {{A, 0, nullptr}, {A, 0, "two"}}, {A, A}},
    };
    for (const Case& c : cases) {
        MessageQueue queue;
        for (const Post& post : c.posts) {
            if (post.text) {
                queue.post(post.message, post.wParam, std::string(post.text));
            } else {
                queue.post(post.message, post.wParam);
            }
        }
        std::vector<unsigned> queued;
        for (const PostedMessage& message : queue.drain()) queued.push_back(message.message);
        EXPECT_EQ(queued, c.queued) << c.name;
    }
}

TEST(MessageQueue, ATakenMessageCoversNothing) {
    MessageQueue queue;
    queue.post(WM_USER + 3);
    ASSERT_TRUE(queue.take());
    // The first post was already taken, so this one has nothing to merge with and is queued.
    queue.post(WM_USER + 3);
    EXPECT_EQ(queue.size(), 1u);
}

// Texts nobody takes: the queue keeps the oldest up to its bound.
TEST(MessageQueue, StaysWithinItsBound) {
    MessageQueue queue;
    // Every text differs, so nothing merges; posts past the bound are dropped, so the front holds
    // "0" and the back holds the bound minus one.
    for (size_t i = 0; i < MAX_QUEUED_MESSAGES + 100; ++i) queue.post(WM_USER + 2, i, std::to_string(i));
    const std::vector<PostedMessage> kept = queue.drain();
    ASSERT_EQ(kept.size(), MAX_QUEUED_MESSAGES);
    EXPECT_EQ(*kept.front().text, "0");
    EXPECT_EQ(*kept.back().text, std::to_string(MAX_QUEUED_MESSAGES - 1));
}

TEST(MessageQueue, ListenerHearsOfEachAddedMessageUntilRemoved) {
    MessageQueue queue;
    int heard = 0;
    queue.set_listener([&] { ++heard; });
    queue.post(WM_USER + 3);
    // The merged post adds nothing and does not call the listener; the text post adds a message,
    // which brings heard to 2.
    queue.post(WM_USER + 3);  // merged
    queue.post(WM_USER + 2, 0, std::string("text"));
    EXPECT_EQ(heard, 2);
    queue.set_listener(nullptr);
    queue.post(WM_USER + 1);
    EXPECT_EQ(heard, 2);
    // Removing the listener stops the calls but not the posting, so three messages are queued.
    EXPECT_EQ(queue.size(), 3u);
}
