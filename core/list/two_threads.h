#pragma once

// The load's large passes split into two halves, one of them on a second
// thread: the load must keep well ahead of the command-line tools also on a
// machine with only two cores, and two is all the passes need for that.

#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace kelmor {

/// Runs part(0) and part(1): with split, part(1) on a second thread when one
/// can be started and part(0) here; otherwise both in turn here. Returns
/// when both are done; if either threw, rethrows its exception (part(0)'s
/// first).
template <typename Part> void InTwoParts(bool split, Part&& part) {
    if (!split) {
        part(0);
        part(1);
        return;
    }
    std::exception_ptr second;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                part(1);
            } catch (...) {
                second = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        part(0);
        part(1);
        return;
    } catch (const std::bad_alloc&) {
        // The thread's own state could not be allocated: no reason for the
        // work itself to fail.
        part(0);
        part(1);
        return;
    }
    std::exception_ptr first;
    try {
        part(0);
    } catch (...) {
        first = std::current_exception();
    }
    helper.join();
    if (first) std::rethrow_exception(first);
    if (second) std::rethrow_exception(second);
}

} // namespace kelmor
