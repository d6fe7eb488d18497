// A start returns once the PCM has started, after the open as after a stop: with a device
// whose start (and drop) take a while, as a slow sound server's do, for delays under the
// start's bound (a start after a stop waits for the drop, then for a drop, prepare and start).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "open_conditions.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

using namespace std::chrono_literals;
using sonvel_test::PluginDevice;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;

namespace {

struct StartCase {
  const char *name;
  int start_ms; // the plugin's start takes this long
  int stop_ms;  // and its drop this long
};

// Starts the plugin completed, as it counts them.
class DelayedStarts {
public:
  DelayedStarts() {
    module_ = dlopen(SONVEL_DELAYED_PCM_PLUGIN, RTLD_NOW);
    if (module_) count_ = static_cast<volatile int *>(dlsym(module_, "sonvel_delayed_starts"));
  }
  ~DelayedStarts() {
    if (module_) dlclose(module_);
  }
  DelayedStarts(const DelayedStarts &) = delete;
  DelayedStarts &operator=(const DelayedStarts &) = delete;
  bool loaded() const { return count_ != nullptr; }
  int now() const { return __atomic_load_n(count_, __ATOMIC_SEQ_CST); }

private:
  void *module_ = nullptr;
  volatile int *count_ = nullptr;
};

class LayerStart : public ::testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(LayerStart, ReturnsOnceThePcmStarted) {
  const StartCase c = GetParam();
  DelayedStarts starts;
  ASSERT_TRUE(starts.loaded()) << dlerror();
  setenv("SONVEL_DELAYED_START_MS", std::to_string(c.start_ms).c_str(), 1);
  setenv("SONVEL_DELAYED_STOP_MS", std::to_string(c.stop_ms).c_str(), 1);
  PluginDevice device("sonvel_delayed", SONVEL_DELAYED_PCM_PLUGIN);
  Watchdog dog("starting and stopping", 60s);

  Recorder rec;
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(4, 512);
  rec.circulate();
  for (const char *after : {"the open", "a stop", "a second stop"}) {
    SCOPED_TRACE(std::string("a start after ") + after);
    const int before = starts.now();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    EXPECT_EQ(before + 1, starts.now()) << "waveInStart returned before the PCM started";
    ASSERT_TRUE(rec.wait_data(rec.data_messages() + 4, 10s)) << "no sound after the start";
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
  }
  rec.stop_circulating();
  EXPECT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle));
  unsetenv("SONVEL_DELAYED_START_MS");
  unsetenv("SONVEL_DELAYED_STOP_MS");
}

INSTANTIATE_TEST_SUITE_P(Delays, LayerStart,
                         ::testing::Values(StartCase{"quick", 0, 0},
                                           StartCase{"slow_drop", 0, 30},
                                           StartCase{"slow_start", 60, 0},
                                           StartCase{"slow_both", 60, 20}),
                         [](const auto &info) { return std::string(info.param.name); });
