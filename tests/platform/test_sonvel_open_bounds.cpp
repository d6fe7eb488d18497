// SDL_OpenSonvel through the library when the default device cannot be had: a busy device
// is a device that fails to open, a frozen or absent sound server is no device, and none of
// them holds the application for long.
#include "SDL_sonvel.h"
#include "open_conditions.h"
#include "pulse_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::BusyDevice;
using sonvel_test::FrozenServer;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

namespace {

void SDLCALL ignore_samples(void *, Uint8 *, int) {}

enum class Condition { busy, frozen, no_server };

struct OpenCase {
  const char *name;
  Condition condition;
  const char *printed; // on standard error
};

class SonvelOpenBounds : public ::testing::TestWithParam<OpenCase> {
protected:
  void SetUp() override {
    if (GetParam().condition != Condition::busy && !PulseServer::installed())
      GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
  }
};

} // namespace

TEST_P(SonvelOpenBounds, OpenFailsPromptlyWithItsText) {
  const OpenCase c = GetParam();
  PulseServer server;
  std::unique_ptr<BusyDevice> busy;
  std::unique_ptr<FrozenServer> frozen;
  switch (c.condition) {
  case Condition::busy:
    busy = std::make_unique<BusyDevice>();
    break;
  case Condition::frozen:
    ASSERT_TRUE(server.start()) << server.error();
    frozen = std::make_unique<FrozenServer>(server);
    ASSERT_TRUE(frozen->frozen()) << "the server's process was not found";
    break;
  case Condition::no_server:
    ASSERT_TRUE(server.start()) << server.error();
    server.stop();
    break;
  }

  ASSERT_EQ(0, SDL_InitSonvel()) << SDL_GetError();
  SDL_AudioSpec desired;
  std::memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = ignore_samples;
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
  if (frozen) {
    // The open given up on ends once the server answers; give it that moment before the
    // server and the process go away.
    frozen->thaw();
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
