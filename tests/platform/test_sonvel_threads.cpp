// No thread of the library outlives SDL_QuitSonvel, on either path: after an init, a
// recording and a quit the process has the threads it had before the init, and a second
// round starts what it needs again and records.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "chosen_backend.h"
#include "fed_ramp_server.h"
#include "pulse_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::mono16_spec;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;

namespace {

std::atomic<long> bytes_recorded{0};

// Runs on the device's callback thread.
void SDLCALL note_bytes(void *, Uint8 *, int len) { bytes_recorded += len; }

// The threads this process has now.
size_t threads_now() {
  size_t n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(dir))
      n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// The threads once they settle to `expected`, looked at for up to 1 s (a thread that
// ends takes a moment to leave the list), or what is left then.
size_t threads_settled(size_t expected) {
  const auto end = std::chrono::steady_clock::now() + 1s;
  size_t n = threads_now();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    n = threads_now();
  }
  return n;
}

struct ThreadsCase {
  const char *name;
  const char *backend; // SONVEL_BACKEND, or null for unset
};

using SonvelThreads = sonvel_test::FedRampServer<ThreadsCase>;

} // namespace

TEST_P(SonvelThreads, NoneLeftAfterQuit) {
  const ThreadsCase c = GetParam();
  Watchdog dog("recording and quitting", 60s);
  sonvel_test::ChosenBackend backend(c.backend);
  const size_t before = threads_now();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0, SDL_InitSonvel()) << SDL_GetError();
    SDL_AudioSpec desired = mono16_spec(1024, note_bytes);
    ASSERT_EQ(0, SDL_OpenSonvel(&desired, nullptr)) << SDL_GetError();
    bytes_recorded = 0;
    ASSERT_EQ(0, SDL_PauseSonvel(0)) << SDL_GetError();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (bytes_recorded < 44100 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(bytes_recorded.load(), 44100) << "it did not record";
    SDL_PauseSonvel(1);
    SDL_CloseSonvel();
    SDL_QuitSonvel();
    EXPECT_EQ(before, threads_settled(before)) << "threads left after SDL_QuitSonvel";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SonvelThreads,
                         ::testing::Values(ThreadsCase{"alsa", "alsa"},
                                           ThreadsCase{"pulse", "pulse"},
                                           ThreadsCase{"unset", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });
