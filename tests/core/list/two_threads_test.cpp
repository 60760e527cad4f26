#include "core/list/two_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kelmor {
namespace {

// Runs both halves on two threads, pass after pass on the same kept one,
// and hands back what either half threw, the first half's first.
TEST(TwoThreads, RunsBothHalvesAndRethrows) {
    std::thread::id second;
    for (int pass = 0; pass < 200; ++pass) {
        std::thread::id ids[2];
        int done[2] = {0, 0};
        inTwoHalves(true, [&](int h) {
            ids[h] = std::this_thread::get_id();
            ++done[h];
        });
        ASSERT_EQ(done[0], 1);
        ASSERT_EQ(done[1], 1);
        EXPECT_EQ(ids[0], std::this_thread::get_id());
        EXPECT_NE(ids[1], ids[0]);
        if (pass > 0) {
            EXPECT_EQ(ids[1], second) << "a new thread on pass " << pass;
        }
        second = ids[1];
    }

    struct Cases {
        bool throw0, throw1;
        const char* expected;
    } const cases[] = {{false, true, "1"}, {true, false, "0"}, {true, true, "0"}};
    for (const auto& c : cases) {
        try {
            inTwoHalves(true, [&](int h) {
                if ((h == 0 && c.throw0) || (h == 1 && c.throw1))
                    throw std::runtime_error(h == 0 ? "0" : "1");
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
    // Still there after the throws.
    int sum = 0;
    inTwoHalves(true, [&](int h) { h == 0 ? sum += 1 : sum += 10; });
    EXPECT_EQ(sum, 11);
}

// A half that splits again, and callers on several threads at once: each
// gets a thread of its own while the kept one is busy, and none waits on
// another.
TEST(TwoThreads, NestedAndConcurrentCallersAllFinish) {
    std::atomic<int> leaves{0};
    auto nested = [&] {
        for (int pass = 0; pass < 50; ++pass)
            inTwoHalves(true, [&](int) { inTwoHalves(true, [&](int) { ++leaves; }); });
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back(nested);
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(leaves.load(), 4 * 50 * 4);
}

// A child of fork() has none of its parent's threads: it must not wait on
// the kept one.
TEST(TwoThreads, ForkedChildRunsBothHalves) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork()";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork()";
#endif
#endif
    inTwoHalves(true, [](int) {}); // the kept thread now runs in the parent
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int done = 0;
        inTwoHalves(true, [&](int h) { done |= 1 << h; });
        ::_exit(done == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kelmor
