// A forked child never blocks in the layer, whatever another thread of the parent was doing
// in it at the fork: counting devices (before the process's first open and after it), a
// device opening its dead PCM again, or a device recording.  In every child a count, an open
// and a close of its own and its exit return within their bounds; the parent goes on.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "forked_child.h"
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using sonvel_test::RampLayer;
using sonvel_test::now_us;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;
using sonvel_test::joined_data;
using sonvel_test::s16_at;

namespace {

// What the parent is doing in the layer at the fork.
enum class Busy { counting, reopening, recording };

struct ForkCallsCase {
  const char *name;
  Busy busy;
  bool opened_before; // a device was opened and closed before (counting only)
};

struct ChildReport {
  int64_t count_us, open_us, close_us;
};

constexpr unsigned forks = 20;
constexpr int64_t count_bound_us = 1500000; // 800 ms, with room for a loaded machine
constexpr int64_t open_bound_us = 1700000;  // 1 s
constexpr int64_t close_bound_us = 500000;
constexpr int64_t child_bound_us = 6000000; // the whole child, its exit included

// Runs in the child.
[[noreturn]] void child_calls(int report_fd) {
  ChildReport r{};
  int64_t t = now_us();
  waveInGetNumDevs();
  r.count_us = now_us() - t;
  t = now_us();
  Recorder own;
  const MMRESULT opened = own.open(Recorder::pcm_format(44100, 1, 16));
  r.open_us = now_us() - t;
  t = now_us();
  if (opened == MMSYSERR_NOERROR) waveInClose(own.handle);
  r.close_us = now_us() - t;
  const bool sent = write(report_fd, &r, sizeof r) == ssize_t(sizeof r);
  std::exit(sent ? 0 : 3);
}

class LayerForkCalls : public RampLayer, public ::testing::WithParamInterface<ForkCallsCase> {
protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator keeps the locks a thread of the parent held inside malloc at the fork:
    // the child's first malloc of that size then waits for ever.  A count through the
    // server's client library allocates all the time, so the counting thread nearly always
    // is there.
    if (GetParam().busy == Busy::counting && !sonvel_test::alsa_backend_chosen())
      GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread "
                      "allocates (run with SONVEL_BACKEND=alsa, or in the plain build)";
#endif
    RampLayer::SetUp();
    if (!IsSkipped()) serve();
  }
};

} // namespace

TEST_P(LayerForkCalls, ChildCallsReturnWithinBounds) {
  const ForkCallsCase c = GetParam();
  Watchdog dog("forking while the layer works", 120s);
  std::atomic<bool> done{false};
  std::thread counter;
  struct Joiner {
    std::atomic<bool> &done;
    std::thread &thread;
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{done, counter};
  if (c.busy == Busy::counting) {
    if (c.opened_before) {
      Recorder first;
      ASSERT_EQ(MMSYSERR_NOERROR, first.open(Recorder::pcm_format(44100, 1, 16)));
      ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(first.handle));
    }
    counter = std::thread([&] {
      while (!done) waveInGetNumDevs();
    });
  } else {
    ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
    rec.add_buffers(2, 512);
    rec.circulate();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    feeder->start();
    ASSERT_TRUE(rec.wait_data(50, 20s));
    if (c.busy == Busy::reopening) {
      feeder->stop();
      server.stop(); // the device now opens its PCM again every 200 ms
    }
  }

  int64_t slowest[4] = {0, 0, 0, 0};
  for (unsigned k = 0; k < forks; ++k) {
    SCOPED_TRACE("fork " + std::to_string(k));
    const auto end = sonvel_test::run_child<ChildReport>(child_calls);
    ASSERT_TRUE(end.forked) << std::strerror(errno);
    ASSERT_TRUE(end.exited() && end.code() == 0) << "the child ended by " << end.how();
    ASSERT_TRUE(end.reported);
    const ChildReport &r = end.report;
    const int64_t lived_us = end.lived_us;
    EXPECT_LT(r.count_us, count_bound_us) << "the child's count";
    EXPECT_LT(r.open_us, open_bound_us) << "the child's open";
    EXPECT_LT(r.close_us, close_bound_us) << "the child's close";
    EXPECT_LT(lived_us, child_bound_us) << "the child's whole life, its exit included";
    slowest[0] = std::max(slowest[0], r.count_us);
    slowest[1] = std::max(slowest[1], r.open_us);
    slowest[2] = std::max(slowest[2], r.close_us);
    slowest[3] = std::max(slowest[3], lived_us);
    std::this_thread::sleep_for(std::chrono::milliseconds(k % 7)); // forks at varied moments
  }
  std::printf("%s: slowest child count %.1f ms, open %.1f ms, close %.1f ms, life %.1f ms\n",
              c.name, slowest[0] / 1000.0, slowest[1] / 1000.0, slowest[2] / 1000.0,
              slowest[3] / 1000.0);

  if (c.busy == Busy::recording) {
    // The parent records on, and its ramp has no gap across the forks.
    ASSERT_TRUE(rec.wait_data(rec.data_messages() + 100, 20s)) << "the parent stopped recording";
    rec.stop_circulating();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
    const std::vector<uint8_t> all = joined_data(rec.messages_copy());
    for (size_t i = 1; i < all.size() / 2; ++i)
      ASSERT_EQ(uint16_t(s16_at(all, i - 1) + 1), s16_at(all, i))
          << "the parent's ramp breaks at sample " << i << " of " << all.size() / 2;
  }
}

// Counting before the process's first open comes first, while nothing was opened yet.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerForkCalls,
    ::testing::Values(ForkCallsCase{"counting_before_first_open", Busy::counting, false},
                      ForkCallsCase{"counting_after_an_open", Busy::counting, true},
                      ForkCallsCase{"reopening_dead_pcm", Busy::reopening, false},
                      ForkCallsCase{"recording", Busy::recording, false}),
    [](const auto &info) { return std::string(info.param.name); });
