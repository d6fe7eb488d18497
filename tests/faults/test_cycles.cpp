// Init, open, start, pause, close and quit over and over against the private sound server
// (PulseAudio or PipeWire, as SONVEL_TEST_SERVER picks), with random short gaps between the
// steps, checking every result and the status after every step.  Leaks show under
// AddressSanitizer's leak check at exit; a hang trips the watchdog.
//
// SONVEL_CYCLES sets the number of cycles (default 200; CI's cycle check runs 10,000 under
// AddressSanitizer), SONVEL_CYCLE_SEED the seed of the gaps (printed, so a failure can be
// replayed).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "sound_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

std::atomic<long long> buffers{0};

void SDLCALL count_callback(void *, Uint8 *, int) { ++buffers; }

unsigned long env_number(const char *name, unsigned long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

TEST(Cycles, InitOpenStartPauseCloseQuitWithRandomGaps) {
  if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing();
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the " << server.name() << " server did not start: "
                              << server.error();
  Feeder feeder(server, Feeder::sine(server.options(), 440, 0.5));
  feeder.start();

  const unsigned long cycles = env_number("SONVEL_CYCLES", 200);
  const unsigned long seed = env_number("SONVEL_CYCLE_SEED", 20261222);
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<int> gap_us(0, 2000);
  auto gap = [&] { std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random))); };

  SDL_AudioSpec desired;
  std::memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = count_callback;

  const auto start = Clock::now();
  double slowest_close_ms = 0;
  for (unsigned long cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
    // One cycle should take a few tens of milliseconds; a hang stops the program.
    Watchdog watchdog("cycle " + std::to_string(cycle), 5000ms);
    ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
    gap();
    SDL_AudioSpec obtained;
    ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0) << SDL_GetError();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
    ASSERT_EQ(obtained.size, 512u);
    gap();
    ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
    gap();
    ASSERT_EQ(SDL_PauseSonvel(1), 0) << SDL_GetError();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
    gap();
    const auto closing = Clock::now();
    SDL_CloseSonvel();
    const double close_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    if (close_ms > slowest_close_ms) slowest_close_ms = close_ms;
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
    ASSERT_EQ(SDL_PauseSonvel(0), -1);
    ASSERT_STREQ(SDL_GetError(), "Audio not open, call SDL_OpenSonvel() first\n");
    gap();
    SDL_QuitSonvel();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
    ASSERT_EQ(SDL_PauseSonvel(0), -1);
    ASSERT_STREQ(SDL_GetError(), "Not initialized, call SDL_InitSonvel() first\n");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("cycles: %lu in %.1f s (%.1f ms each), %lld buffers recorded, slowest close "
              "%.1f ms, seed %lu\n",
              cycles, seconds, seconds * 1000 / double(cycles ? cycles : 1), buffers.load(),
              slowest_close_ms, seed);
  feeder.stop();
  EXPECT_TRUE(feeder.error().empty()) << feeder.error();
}

} // namespace
