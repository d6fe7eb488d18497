// Calls made from inside the application's callback, on the thread that runs it, while it
// runs: each one is refused and changes nothing, the error text the application's own thread
// set included (the refusal's text shows on the callback's thread only where SDL gives that
// thread an error string of its own).  The recording goes on
// unbroken through the refusal, the application's thread can still pause, close and quit
// afterwards, and nothing the device holds is freed (AddressSanitizer sees that).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "ramp_recording.h"
#include "sdl_flavour.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using process_test::Ramp;
using process_test::wait_for;

struct InsideCall {
  const char *name;
  int (*call)(); // makes the call; its result, or 0 for the calls that return nothing
  bool has_result;
  const char *error;
};

void PrintTo(const InsideCall &c, std::ostream *os) { *os << c.name; }

void SDLCALL probe_callback(void *, Uint8 *stream, int len);

SDL_AudioSpec another_request() { return process_test::mono16(512, probe_callback, nullptr); }

const InsideCall inside_calls[] = {
    {"SDL_OpenSonvel",
     [] {
       SDL_AudioSpec spec = another_request();
       return SDL_OpenSonvel(&spec, nullptr);
     },
     true, "SDL_OpenSonvel() not allowed from inside the capture callback\n"},
    {"SDL_PauseSonvel_1", [] { return SDL_PauseSonvel(1); }, true,
     "SDL_PauseSonvel() not allowed from inside the capture callback\n"},
    {"SDL_PauseSonvel_0", [] { return SDL_PauseSonvel(0); }, true,
     "SDL_PauseSonvel() not allowed from inside the capture callback\n"},
    {"SDL_CloseSonvel",
     [] {
       SDL_CloseSonvel();
       return 0;
     },
     false, "SDL_CloseSonvel() not allowed from inside the capture callback\n"},
    {"SDL_QuitSonvel",
     [] {
       SDL_QuitSonvel();
       return 0;
     },
     false, "SDL_QuitSonvel() not allowed from inside the capture callback\n"},
    {"SDL_InitSonvel", [] { return SDL_InitSonvel(); }, true,
     "SDL_InitSonvel() not allowed from inside the capture callback\n"},
};

// What the callback did with its call.  The callback writes the fields before it sets
// `done`; the test's thread reads them after.
struct Probe {
  Ramp ramp;
  std::atomic<const InsideCall *> pending{nullptr};
  std::atomic<bool> done{false};
  long at_buffer = 0; // the call is made in this buffer's callback
  int result = 0;
  std::string error_before, error;
  SDL_audiostatus status_before = SDL_AUDIO_STOPPED, status_after = SDL_AUDIO_STOPPED;
};

Probe probe;

// Runs on the device's callback thread.
void SDLCALL probe_callback(void *, Uint8 *stream, int len) {
  probe.ramp.take(stream, len);
  const InsideCall *call = probe.pending.load();
  if (!call || probe.ramp.buffers.load() < 10) return;
  probe.pending = nullptr;
  probe.at_buffer = probe.ramp.buffers.load();
  probe.error_before = SDL_GetError();
  probe.status_before = SDL_GetSonvelStatus();
  probe.result = call->call();
  probe.error = SDL_GetError();
  probe.status_after = SDL_GetSonvelStatus();
  probe.done = true;
}

class CallFromTheCallback : public process_test::RampServer,
                            public ::testing::WithParamInterface<InsideCall> {
protected:
  void TearDown() override { SDL_QuitSonvel(); }
};

TEST_P(CallFromTheCallback, IsRefusedAndChangesNothing) {
  const InsideCall &call = GetParam();
  sonvel_test::Watchdog dog(std::string(call.name) + " from the callback, and the test around it",
                            30s);
  probe.ramp.reset();
  probe.done = false;
  ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
  SDL_AudioSpec desired = process_test::mono16(256, probe_callback, nullptr);
  ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0) << SDL_GetError();
  ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
  feed();
  constexpr const char own_text[] = "the application's own error";
  SDL_SetError("%s", own_text);
  probe.pending = &call;
  ASSERT_TRUE(wait_for([] { return probe.done.load(); }, 10s)) << "the callback made no call";
  EXPECT_STREQ(SDL_GetError(), own_text) << "the refusal changed the application's error text";

  // Recording goes on as before: the call changed nothing.
  const long after = probe.at_buffer + 40;
  EXPECT_TRUE(wait_for([after] { return probe.ramp.buffers.load() >= after; }, 5s))
      << "recording stopped after " << call.name
      << " from the callback: " << probe.ramp.buffers.load() << " buffers";
  if (call.has_result) {
    EXPECT_EQ(probe.result, -1);
  }
  if (sonvel_test::error_string_per_thread()) {
    EXPECT_EQ(probe.error, call.error);
  } else {
    EXPECT_EQ(probe.error, probe.error_before);
  }
  EXPECT_EQ(probe.status_before, SDL_AUDIO_PLAYING);
  EXPECT_EQ(probe.status_after, SDL_AUDIO_PLAYING);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  EXPECT_EQ(probe.ramp.breaks.load(), 0)
      << "the ramp broke at sample " << probe.ramp.first_break.load();

  // The application's thread still has its device and library.
  EXPECT_EQ(SDL_PauseSonvel(1), 0) << SDL_GetError();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  SDL_CloseSonvel();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  const long buffers = probe.ramp.buffers.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe.ramp.buffers.load(), buffers) << "a callback after close returned";
  EXPECT_EQ(SDL_InitSonvel(), -1) << "the library is no longer initialised";
  SDL_QuitSonvel();
  EXPECT_EQ(SDL_PauseSonvel(0), -1);
  EXPECT_STREQ(SDL_GetError(), "Not initialized, call SDL_InitSonvel() first\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, CallFromTheCallback, ::testing::ValuesIn(inside_calls),
                         [](const ::testing::TestParamInfo<InsideCall> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// SDL 2, under the 1.2 compatibility layer, keeps the error text of a thread it did not create
// in storage it never frees; the callback thread here sets and reads it.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libSDL2-2.0.so\n";
}
