// A watchdog for tests of hang-type faults: if the guarded scope does not end within its
// bound, the whole test program is stopped with a message naming what hung, so a deadlock
// fails the test instead of waiting for the test runner's timeout.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_WATCHDOG_H
#define SONVEL_TEST_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace sonvel_test {

// Milliseconds of the monotonic clock since `start`, for the figures a test prints.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

class Watchdog {
public:
  Watchdog(std::string what, std::chrono::milliseconds bound)
      : what_(std::move(what)), thread_([this, bound] { watch(bound); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  void watch(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!wake_.wait_for(hold, bound, [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: %s did not return within %lld ms: hung\n", what_.c_str(),
                   static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::abort();
    }
  }

  std::string what_;
  std::mutex lock_; // guards done_
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

} // namespace sonvel_test

#endif
