#pragma once

// The load's large passes split into two halves, one of them on a second
// thread: the load must keep well ahead of the command-line tools also on a
// machine with only two cores, and two is all the passes need for that.

#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace kelmor {

/// Runs half(0) and half(1): with split, half(1) on a second thread when one
/// can be started and half(0) here; otherwise both in turn here. Returns
/// when both are done; if either threw, rethrows its exception (half(0)'s
/// first).
template <typename Half> void inTwoHalves(bool split, Half&& half) {
    if (!split) {
        half(0);
        half(1);
        return;
    }
    std::exception_ptr second;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                half(1);
            } catch (...) {
                second = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        half(0);
        half(1);
        return;
    } catch (const std::bad_alloc&) {
        // The thread's own state could not be allocated: no reason for the
        // work itself to fail.
        half(0);
        half(1);
        return;
    }
    std::exception_ptr first;
    try {
        half(0);
    } catch (...) {
        first = std::current_exception();
    }
    helper.join();
    if (first) std::rethrow_exception(first);
    if (second) std::rethrow_exception(second);
}

} // namespace kelmor
