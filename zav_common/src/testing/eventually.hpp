#pragma once
// Waiting in a test for a condition that other threads bring about, not for a time.

#include <chrono>
#include <thread>

namespace zav::shell {

// Whether `done` holds within `most`, looking every 5 ms. The bound is a ceiling for a busy
// machine, far past what the code needs: a test waits only as long as the condition takes.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds most = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zav::shell
