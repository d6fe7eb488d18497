// The scope's shutdown order against the real capture path (private sound server, ALSA, our
// wave-input layer): a callback still drawing when capture is closed has ended before the
// close returns, and none starts after it, so the surfaces and the lock can be freed then.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "SDL_sonvel.h"
#include "dummy_video.h"
#include "pulse_server.h"
#include "scope_draw.h"
#include "watchdog.h"

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;

namespace {

std::atomic<int> in_callback{0};
std::atomic<int> callbacks{0};

// scope_trace, then a pause standing for a slow drawing, so that close finds it running.
void slow_trace(void *userdata, Uint8 *stream, int len) {
  in_callback.store(1);
  scope_trace(userdata, stream, len);
  std::this_thread::sleep_for(30ms);
  callbacks.fetch_add(1);
  in_callback.store(0);
}

TEST(ScopeShutdown, CloseWaitsForACallbackStillDrawing) {
  if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.start()) << server.error();
  Feeder feeder(server, Feeder::sine(server.options(), 441.0, 0.5));
  feeder.start();

  border = 1;
  screen = SDL_CreateRGBSurface(SDL_SWSURFACE, 258, 258, 16, 0xF800, 0x07E0, 0x001F, 0);
  __scope = SDL_CreateRGBSurface(SDL_SWSURFACE, 258, 258, 16, 0xF800, 0x07E0, 0x001F, 0);
  __lock = SDL_CreateMutex();
  ASSERT_TRUE(screen && __scope && __lock) << SDL_GetError();
  draw_grid(__scope);

  ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
  SDL_AudioSpec desired = {}, obtained = {};
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = slow_trace;
  desired.userdata = &obtained;
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0) << SDL_GetError();
  running.store(1);
  sweep_speed.store(default_sweep_speed(258));
  SDL_PauseSonvel(0);

  Watchdog watchdog("the shutdown", 20s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (callbacks.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(callbacks.load(), 3) << "no sound reached the callback";
  while (in_callback.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(in_callback.load(), 1);

  // The program's order: the flag, then close, then the surfaces and the lock.
  running.store(0);
  SDL_CloseSonvel();
  EXPECT_EQ(in_callback.load(), 0) << "a callback still ran after close returned";
  const int after_close = callbacks.load();
  SDL_QuitSonvel();
  SDL_Surface *shown = screen, *background = __scope;
  screen = nullptr;
  __scope = nullptr;
  SDL_FreeSurface(background);
  SDL_FreeSurface(shown);
  SDL_DestroyMutex(__lock);
  __lock = nullptr;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(callbacks.load(), after_close) << "a callback started after close returned";
  feeder.stop();
}

} // namespace
