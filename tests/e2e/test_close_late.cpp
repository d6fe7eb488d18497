// Closing while the application's callback is busy, with our wave-input layer switched to
// hand the buffer it was filling back after the reset has returned, as the Windows platform
// does: through the exported calls, the driver, the layer and ALSA, from a private
// PulseAudio server fed a counting ramp.  No byte may change under a callback, the stream
// stays a ramp, and no callback comes after close has returned.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "pulse_server.h"
#include "watchdog.h"
#include "wavein_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::PulseServer;
using sonvel_test::Watchdog;
using sonvel_test::mono16_spec;
using Clock = std::chrono::steady_clock;

// What the callbacks of one round received.  Written on the device's callback thread.
struct Round {
  std::mutex lock; // guards bytes, calls, changed
  std::vector<Uint8> bytes;
  std::size_t calls = 0;
  std::size_t changed = 0; // callbacks whose bytes changed while they slept
  std::atomic<bool> sleeping{false};
  std::atomic<int> sleep_us{0};

  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    bytes.clear();
    calls = 0;
    changed = 0;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
};

Round round_seen;

// Keeps the bytes, sleeps, and checks that nothing wrote them meanwhile.
void SDLCALL sleeping_callback(void *, Uint8 *stream, int len) {
  const std::vector<Uint8> before(stream, stream + len);
  round_seen.sleeping = true;
  std::this_thread::sleep_for(std::chrono::microseconds(round_seen.sleep_us.load()));
  const bool changed = std::memcmp(before.data(), stream, before.size()) != 0;
  round_seen.sleeping = false;
  std::lock_guard<std::mutex> hold(round_seen.lock);
  round_seen.bytes.insert(round_seen.bytes.end(), before.begin(), before.end());
  ++round_seen.calls;
  if (changed) ++round_seen.changed;
}

// The index of the first 16-bit sample that is not its predecessor + 1, or -1.
long ramp_break_s16(const std::vector<Uint8> &bytes) {
  for (std::size_t i = 1; i < bytes.size() / 2; ++i) {
    const auto prev = static_cast<std::uint16_t>(bytes[2 * i - 2] | bytes[2 * i - 1] << 8);
    const auto cur = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (static_cast<std::uint16_t>(prev + 1) != cur) return static_cast<long>(i);
  }
  return -1;
}

// Waits for `done`; false at the watchdog bound.
template <typename F> bool wait_for(F done, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct LateCase {
  const char *name;
  Uint16 samples;      // at 44100 Hz mono
  std::size_t headers; // open's "Header" lines
  unsigned late_ms;    // the layer hands the reset's front buffer back this late
};

void PrintTo(const LateCase &c, std::ostream *os) { *os << c.name; }

class CloseLate : public ::testing::TestWithParam<LateCase> {
protected:
  void TearDown() override {
    sonvel_wavein_late_reset(0);
    SDL_QuitSonvel();
  }
};

TEST_P(CloseLate, ClosingWhileACallbackSleepsFreesNothingItOrTheDeviceHolds) {
  const LateCase &c = GetParam();
  if (!PulseServer::installed())
    GTEST_SKIP() << "pulseaudio is not installed (see .ci/install-deps)";
  Watchdog dog("closing with late buffers", 120s);
  PulseServer server;
  ASSERT_TRUE(server.start({44100, 1, "s16le"})) << server.error();
  Feeder feeder(server, Feeder::ramp(server.options()));
  bool feeding = false;
  sonvel_wavein_late_reset(c.late_ms);
  // Half a buffer's length.
  round_seen.sleep_us = static_cast<int>(c.samples * 1000000LL / 44100 / 2);

  SDL_AudioSpec desired = mono16_spec(c.samples, sleeping_callback);
  const std::regex header_line("Header (0x)?[0-9a-fA-F]+");

  constexpr int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    round_seen.clear();
    ASSERT_EQ(SDL_InitSonvel(), 0);
    SDL_AudioSpec obtained;
    ::testing::internal::CaptureStderr();
    const int opened = SDL_OpenSonvel(&desired, &obtained);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 0) << err;
    const std::ptrdiff_t lines = std::distance(
        std::sregex_iterator(err.begin(), err.end(), header_line), std::sregex_iterator());
    EXPECT_EQ(static_cast<std::size_t>(lines), c.headers) << err;
    ASSERT_EQ(SDL_PauseSonvel(0), 0);
    if (!feeding) {
      // Only once the device records, so the ramp's start does not wait in the FIFO.
      feeder.start();
      feeding = true;
    }

    // Close while a callback sleeps, a few buffers in.
    ASSERT_TRUE(wait_for([] { return round_seen.count() >= 3 && round_seen.sleeping; }, 20s))
        << round_seen.count() << " callbacks";
    ::testing::internal::CaptureStderr();
    SDL_CloseSonvel();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "close gave up on a buffer";
    const std::size_t at_return = round_seen.count();
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
    SDL_QuitSonvel();

    std::this_thread::sleep_for(std::chrono::milliseconds(2 * c.late_ms + 20));
    std::lock_guard<std::mutex> hold(round_seen.lock);
    EXPECT_EQ(round_seen.calls, at_return) << "a callback after close returned";
    EXPECT_EQ(round_seen.changed, 0u) << "bytes changed under a callback";
    EXPECT_EQ(ramp_break_s16(round_seen.bytes), -1);
  }
  EXPECT_EQ(feeder.error(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseLate,
                         ::testing::Values(LateCase{"Frames256", 256, 9, 20},
                                           LateCase{"Frames1024", 1024, 3, 20},
                                           LateCase{"Frames1024Later", 1024, 3, 60}),
                         [](const ::testing::TestParamInfo<LateCase> &info) {
                           return info.param.name;
                         });

} // namespace
