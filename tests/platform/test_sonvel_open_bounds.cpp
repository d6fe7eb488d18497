// SDL_OpenSonvel through the library when the default device cannot be had: a busy device
// is a device that fails to open, a frozen or absent sound server is no device, and none of
// them holds the application for long.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "open_conditions.h"
#include "pulse_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::Condition;
using sonvel_test::condition_missing;
using sonvel_test::mono16_spec;
using sonvel_test::UnavailableDevice;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

namespace {

void SDLCALL ignore_samples(void *, Uint8 *, int) {}

struct OpenCase {
  const char *name;
  Condition condition;
  const char *printed; // on standard error
};

class SonvelOpenBounds : public ::testing::TestWithParam<OpenCase> {
protected:
  void SetUp() override {
    const std::string missing = condition_missing(GetParam().condition);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

} // namespace

TEST_P(SonvelOpenBounds, OpenFailsPromptlyWithItsText) {
  const OpenCase c = GetParam();
  UnavailableDevice device;
  ASSERT_NO_FATAL_FAILURE(device.set_up(c.condition));

  ASSERT_EQ(0, SDL_InitSonvel()) << SDL_GetError();
  SDL_AudioSpec desired = mono16_spec(256, ignore_samples);
  int opened = 0;
  double open_ms = 0;
  {
    Watchdog dog("SDL_OpenSonvel", 60s);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    opened = SDL_OpenSonvel(&desired, nullptr);
    open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  std::printf("%s: SDL_OpenSonvel answered %d in %.1f ms\n", c.name, opened, open_ms);
  EXPECT_EQ(-1, opened);
  EXPECT_EQ(c.printed, printed);
  EXPECT_LT(open_ms, 2000) << "the application waited for the device";
  EXPECT_EQ(SDL_AUDIO_STOPPED, SDL_GetSonvelStatus());
  SDL_QuitSonvel();
  if (device.frozen) {
    // The open given up on ends once the server answers; give it that moment before the
    // server and the process go away.
    device.frozen->thaw();
    std::this_thread::sleep_for(500ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, SonvelOpenBounds,
                         ::testing::Values(OpenCase{"busy", Condition::busy, "Couldn't open.\n\n"},
                                           OpenCase{"frozen", Condition::frozen,
                                                    "No audio devices, open failed.\n"},
                                           OpenCase{"no_server", Condition::no_server,
                                                    "No audio devices, open failed.\n"}),
                         [](const auto &info) { return std::string(info.param.name); });
