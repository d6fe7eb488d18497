// No sound coming costs next to nothing: while a device is started and the server sends no
// frames, its callback thread wakes at most once a period (and normally only at the layer's
// 100 ms bound), after the open as after a stop and a start.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sonvel_test::Message;
using sonvel_test::RampLayer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;

namespace {

constexpr unsigned rate = 44100, period_frames = 256;

// How often a thread of this process has slept so far.
long sleeps_of(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

struct IdleCase {
  const char *name;
  bool stop_and_start; // after the feed stopped, before the count
};

class LayerIdle : public RampLayer, public ::testing::WithParamInterface<IdleCase> {
protected:
  void SetUp() override {
    RampLayer::SetUp();
    if (!IsSkipped()) serve();
  }
};

} // namespace

TEST_P(LayerIdle, WakesAtMostOnceAPeriod) {
  const IdleCase c = GetParam();
  Watchdog dog("an idle device", 60s);
  std::atomic<long> tid{0};
  rec.inside = [&](const Message &m) {
    if (m.message == WIM_OPEN) tid = long(syscall(SYS_gettid));
  };
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(rate, 1, 16)));
  ASSERT_NE(0, tid.load());
  rec.add_buffers(4, period_frames * 2);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  ASSERT_TRUE(rec.wait_data(50, 20s)) << "no sound came at all";
  feeder->stop();
  std::this_thread::sleep_for(300ms); // what the server still held has come
  if (c.stop_and_start) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    std::this_thread::sleep_for(300ms);
  }

  const long before = sleeps_of(tid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const long after = sleeps_of(tid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0) << "the callback thread's status is not readable";
  const double per_second = double(after - before) / seconds;
  std::printf("%s: the callback thread slept %.1f times a second with no sound coming\n",
              c.name, per_second);
  EXPECT_LE(per_second, double(rate) / period_frames) << "more wake-ups than periods";
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerIdle,
                         ::testing::Values(IdleCase{"after_open", false},
                                           IdleCase{"after_stop_and_start", true}),
                         [](const auto &info) { return std::string(info.param.name); });
