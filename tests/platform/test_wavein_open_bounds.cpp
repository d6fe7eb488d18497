// Counting the devices and opening one when the default device cannot be had: busy (it exists,
// another program holds it), a frozen sound server (it accepts the connection and never
// answers), and no server at all.  A busy device still counts; no case holds the caller for
// long; an open the layer gave up on closes its own PCM once the server answers again.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "open_conditions.h"
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"
#include "wavein_test_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using sonvel_test::Condition;
using sonvel_test::condition_missing;
using sonvel_test::UnavailableDevice;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;
using sonvel_test::ms_since;
using Clock = std::chrono::steady_clock;

namespace {

struct OpenCase {
  const char *name;
  Condition condition;
  UINT count;      // waveInGetNumDevs
  MMRESULT opened; // waveInOpen
};

class LayerOpenBounds : public ::testing::TestWithParam<OpenCase> {
protected:
  void SetUp() override {
    const std::string missing = condition_missing(GetParam().condition);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

} // namespace

TEST_P(LayerOpenBounds, CountAndOpenAnswerPromptly) {
  const OpenCase c = GetParam();
  UnavailableDevice device;
  ASSERT_NO_FATAL_FAILURE(device.set_up(c.condition, [] {
    ASSERT_EQ(1u, waveInGetNumDevs()) << "the server answers before it is frozen";
  }));

  Watchdog dog("counting and opening", 60s);
  auto start = Clock::now();
  EXPECT_EQ(c.count, waveInGetNumDevs());
  const double counting_ms = ms_since(start);

  Recorder rec;
  start = Clock::now();
  EXPECT_EQ(c.opened, rec.open(Recorder::pcm_format(44100, 1, 16)));
  const double opening_ms = ms_since(start);
  std::printf("%s: counted in %.1f ms, open answered in %.1f ms\n", c.name, counting_ms,
              opening_ms);
  // Generous against a loaded machine, far below the sound-server client's own 30 s.
  EXPECT_LT(counting_ms, 2000);
  EXPECT_LT(opening_ms, 2000);
  if (c.opened == MMSYSERR_NOERROR) waveInClose(rec.handle);

  if (c.condition == Condition::frozen) {
    start = Clock::now();
    EXPECT_EQ(0u, waveInGetNumDevs()) << "a second count while the first still hangs";
    EXPECT_LT(ms_since(start), 100.0) << "it does not wait again";
    // Once the server runs again, the opens given up on finish and close their PCMs, and
    // the device is there again.
    device.frozen->thaw();
    start = Clock::now();
    while (sonvel_wavein_openings_pending() > 0 && Clock::now() - start < 40s)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0u, sonvel_wavein_openings_pending()) << "an open given up on never ended";
    std::printf("%s: the opens given up on ended %.1f ms after the server ran again\n", c.name,
                ms_since(start));
    EXPECT_EQ(1u, waveInGetNumDevs());
    Recorder again;
    ASSERT_EQ(MMSYSERR_NOERROR, again.open(Recorder::pcm_format(44100, 1, 16)));
    EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(again.handle));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, LayerOpenBounds,
    ::testing::Values(OpenCase{"busy", Condition::busy, 1, MMSYSERR_ALLOCATED},
                      OpenCase{"frozen", Condition::frozen, 0, MMSYSERR_NODRIVER},
                      OpenCase{"no_server", Condition::no_server, 0, MMSYSERR_NODRIVER}),
    [](const auto &info) { return std::string(info.param.name); });
