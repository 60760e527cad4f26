#include "core/list/entry_list.h"
#include "core/list/load/line_source.h"
#include "core/list/two_threads.h"
#include "reference.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmor {
namespace {

using testing::ThreadSanitizer;

// Runs both halves on two threads, pass after pass on the same kept one,
// and hands back what either half threw, the first half's first.
TEST(TwoThreads, RunsBothHalvesAndRethrows) {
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
// While the second core is held, the second half waits for it: released
// meanwhile, another thread takes it up while the first half still runs;
// still held when the first half is done, the caller runs it after.
TEST(TwoThreads, AHeldSecondCoreIsWaitedForOrDoneWithout) {
    for (const bool released : {false, true}) {
        holdSecondCore(true);
        std::thread::id ids[2];
        std::atomic<bool> secondStarted{false};
        bool overlapped = false;
        inTwoHalves(true, [&](int h) {
            ids[h] = std::this_thread::get_id();
            if (h == 1) {
                secondStarted = true;
                return;
            }
            if (!released) return;
            holdSecondCore(false);
            for (int i = 0; i < 10'000 && !secondStarted; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            overlapped = secondStarted;
        });
        holdSecondCore(false);
        EXPECT_EQ(ids[0] == ids[1], !released) << released;
        EXPECT_EQ(overlapped, released) << released;
    }
}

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
    if (ThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork()";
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

// Forks, runs body in the child and ends it with body's status; gives the
// child's status as waitpid has it, or -1.
template <typename Body> int inChild(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    return ::waitpid(child, &status, 0) == child ? status : -1;
}

// The first process of a new pid namespace has pid 1, and so does the first
// of a namespace it makes in turn: a descendant with the very pid of the
// process that started the kept thread. It still runs both halves, and loads.
TEST(TwoThreads, DescendantWithTheStartersPidLoads) {
    if (ThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork()";
    constexpr int Skip = 77, TimedOut = 78;
    const int status = inChild([] {
        // As root a pid namespace alone; otherwise within a user namespace
        // of one's own, where the system allows it.
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
            return Skip;
        const int starter = inChild([] {
            if (::getpid() != 1) return 2;
            inTwoHalves(true, [](int) {}); // the kept thread starts here, in pid 1
            if (::unshare(CLONE_NEWPID) != 0) return 3;
            const int descendant = inChild([] {
                // A wait on the starter's thread would never end. The first
                // process of a namespace ignores a signal it has no handler for.
                ::signal(SIGALRM, [](int) { ::_exit(TimedOut); });
                ::alarm(20);
                if (::getpid() != 1) return 4;
                int done = 0;
                inTwoHalves(true, [&](int h) { done |= 1 << h; });
                if (done != 3) return 5;
                const std::string text = " pear\n apple\n zebra\n fig\n";
                TextSource source(text, reference::Small.twoThreadsFromBytes);
                EntryList list(reference::Small);
                list.assignLines(source);
                const std::vector<std::string> want = {" apple", " fig", " pear", " zebra"};
                return testing::entriesOf(list) == want ? 0 : 6;
            });
            return WIFEXITED(descendant) ? WEXITSTATUS(descendant) : 10 + WTERMSIG(descendant);
        });
        return WIFEXITED(starter) ? WEXITSTATUS(starter) : 40 + WTERMSIG(starter);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == Skip)
        GTEST_SKIP() << "no pid namespace: not root, and no user namespace allowed";
    EXPECT_NE(WEXITSTATUS(status), TimedOut)
        << "the descendant waited on a thread it does not have";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kelmor
