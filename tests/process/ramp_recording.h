// What the process tests share: a private sound server fed a counting ramp for the whole
// test program, and a recording of it that checks every sample as it arrives, so that a
// lost, repeated or garbled frame anywhere in a run is seen.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_RAMP_RECORDING_H
#define SONVEL_TEST_RAMP_RECORDING_H

#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "pulse_server.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

namespace process_test {

using namespace std::chrono_literals;

// The samples the callback has seen.  Written only by the callback, on the device's callback
// thread; read by the test's thread.
struct Ramp {
  std::atomic<long> buffers{0};
  std::atomic<long> samples{0};
  std::atomic<long> breaks{0};       // samples that were not their predecessor + 1
  std::atomic<long> first_break{-1}; // the sample number of the first
  std::uint16_t last = 0;            // touched only by the callback
  bool begun = false;                // a sample after the leading silence came; the callback's

  void reset() {
    buffers = 0;
    samples = 0;
    breaks = 0;
    first_break = -1;
    begun = false;
  }
  // Runs on the device's callback thread.
  void take(const Uint8 *stream, int len) {
    long n = samples.load(std::memory_order_relaxed);
    for (int i = 0; i + 1 < len; i += 2) {
      const auto s = static_cast<std::uint16_t>(stream[i] | stream[i + 1] << 8);
      // A clocked source (PipeWire's) sends silence until the feed starts: the ramp's frame
      // 0 is the last of it.
      begun = begun || s != 0;
      if (n > 0 && begun && s != static_cast<std::uint16_t>(last + 1)) {
        if (first_break.load(std::memory_order_relaxed) < 0) first_break = n;
        ++breaks;
      }
      last = s;
      ++n;
    }
    samples = n;
    ++buffers;
  }
};

// Polls until pred holds; false once the bound has passed (a bound for a wait, not a
// measurement).
inline bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The capture callback's type.
using Callback = void(SDLCALL *)(void *userdata, Uint8 *stream, int len);

inline SDL_AudioSpec mono16(Uint16 samples, Callback callback, void *userdata) {
  return sonvel_test::mono16_spec(samples, callback, userdata);
}

// One sound server and its ramp for every test of a suite.  Recording starts before the
// feed, so the ramp's first sample is the first one recorded.
class RampServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!sonvel_test::SoundServer::installed()) return;
    server_ = new sonvel_test::SoundServer;
    if (!server_->start()) return;
    feeder_ = new sonvel_test::Feeder(*server_, sonvel_test::Feeder::ramp(server_->options()));
  }
  static void TearDownTestSuite() {
    delete feeder_;
    feeder_ = nullptr;
    fed_ = false; // the next suite's feeder starts with its first recording
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!sonvel_test::SoundServer::installed()) GTEST_SKIP() << sonvel_test::SoundServer::missing();
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  // Starts the feed once, after the first recording has begun.
  static void feed() {
    if (fed_) return;
    feeder_->start();
    fed_ = true;
  }

  static sonvel_test::SoundServer *server_;
  static sonvel_test::Feeder *feeder_;
  static bool fed_;
};

inline sonvel_test::SoundServer *RampServer::server_ = nullptr;
inline sonvel_test::Feeder *RampServer::feeder_ = nullptr;
inline bool RampServer::fed_ = false;

} // namespace process_test

#endif
