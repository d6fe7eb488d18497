// The layer's calls from two threads at once: one thread keeps queueing buffers, starting,
// stopping and resetting while another closes the device, many rounds, recording from the
// private sound server.  Run under AddressSanitizer and ThreadSanitizer, this is what shows
// a call touching a device record (or its descriptor) that a close on the other thread has
// already freed.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "fed_ramp_server.h"
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sonvel_test::PulseServer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;

namespace {

// Rounds per case; SONVEL_RACE_ROUNDS overrides (a long soak, or a quick look).
unsigned rounds() {
  const char *text = std::getenv("SONVEL_RACE_ROUNDS");
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 ? unsigned(n) : 400;
}

// What the callback saw in one round.  Outlives the device.
struct Seen {
  std::atomic<int> data{0}, closes{0};
  std::atomic<bool> close_returned{false};
  std::atomic<int> after_close{0}; // messages that came after waveInClose returned
};

void CALLBACK on_message(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  auto *seen = reinterpret_cast<Seen *>(instance);
  if (seen->close_returned) ++seen->after_close;
  if (message == WIM_DATA) ++seen->data;
  if (message == WIM_CLOSE) ++seen->closes;
}

// Buffers of one round, on the heap so that a touch after close is a use after free.
struct Buffers {
  std::vector<std::vector<char>> areas;
  std::vector<std::unique_ptr<WAVEHDR>> headers;

  Buffers(unsigned count, DWORD bytes) {
    for (unsigned i = 0; i < count; ++i) {
      areas.emplace_back(bytes);
      auto h = std::make_unique<WAVEHDR>();
      std::memset(h.get(), 0, sizeof(WAVEHDR));
      h->lpData = areas.back().data();
      h->dwBufferLength = bytes;
      headers.push_back(std::move(h));
    }
  }
};

// What the first thread does with the device, over and over, until its handle is unknown.
// (A stop after the reset comes with nothing queued, so the close may slip in before it.)
enum class Steps { add_stop_reset, add_start_stop_reset, start_add_reset, add_start_reset_stop };

struct RaceCase {
  const char *name;
  Steps steps;
  DWORD buffer_bytes; // small ones fill during a round, so the callback thread delivers too
};

using LayerRace = sonvel_test::FedRampServer<RaceCase>;

} // namespace

// The close succeeds exactly once, only when no buffer is queued; every other call either
// succeeds or finds the handle unknown; no message comes after the close returned, WIM_CLOSE
// comes once, and no buffer is left with the device.
TEST_P(LayerRace, CloseOnAnotherThread) {
  const RaceCase c = GetParam();
  const unsigned total = rounds();
  std::mt19937 random(12345);
  unsigned refused = 0; // closes refused because the other thread had buffers queued
  long delivered = 0;   // WIM_DATA messages over all rounds
  for (unsigned round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Watchdog dog("a race round", 60s);
    Seen seen;
    Buffers buffers(2, c.buffer_bytes);
    const WAVEFORMATEX f = Recorder::pcm_format(44100, 1, 16);
    HWAVEIN h = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR,
              waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&on_message),
                         reinterpret_cast<DWORD_PTR>(&seen), CALLBACK_FUNCTION));
    for (auto &header : buffers.headers)
      ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, header.get(), sizeof(WAVEHDR)));

    std::atomic<bool> go{false};
    std::atomic<int> unexpected{0}; // results other than success and an unknown handle
    std::thread worker([&] {
      auto ok = [&](MMRESULT rc) {
        if (rc == MMSYSERR_INVALHANDLE) return false;
        if (rc != MMSYSERR_NOERROR) ++unexpected;
        return true;
      };
      while (!go)
        std::this_thread::yield();
      for (;;) {
        bool known = true;
        if (c.steps == Steps::start_add_reset) known = ok(waveInStart(h)) && known;
        for (auto &header : buffers.headers)
          known = ok(waveInAddBuffer(h, header.get(), sizeof(WAVEHDR))) && known;
        switch (c.steps) {
        case Steps::add_stop_reset:
          known = ok(waveInStop(h)) && known;
          known = ok(waveInReset(h)) && known;
          break;
        case Steps::add_start_stop_reset:
          known = ok(waveInStart(h)) && known;
          known = ok(waveInStop(h)) && known;
          known = ok(waveInReset(h)) && known;
          break;
        case Steps::start_add_reset:
          known = ok(waveInReset(h)) && known;
          break;
        case Steps::add_start_reset_stop:
          known = ok(waveInStart(h)) && known;
          known = ok(waveInReset(h)) && known;
          known = ok(waveInStop(h)) && known;
          break;
        }
        if (!known) return;
      }
    });
    // The close waits a varying moment, so that it lands in every part of the other
    // thread's steps.
    const auto delay = std::chrono::microseconds(random() % 3000);
    go = true;
    std::this_thread::sleep_for(delay);
    MMRESULT rc;
    while ((rc = waveInClose(h)) == WAVERR_STILLPLAYING) {
      ++refused;
      std::this_thread::yield();
    }
    seen.close_returned = true;
    worker.join();
    delivered += seen.data;

    EXPECT_EQ(MMSYSERR_NOERROR, rc);
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(1, seen.closes.load());
    EXPECT_EQ(0, seen.after_close.load()) << "a message came after waveInClose returned";
    for (auto &header : buffers.headers)
      EXPECT_FALSE(header->dwFlags & WHDR_INQUEUE) << "a closed device kept a buffer";
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInReset(h));
    if (HasFailure()) break;
  }
  std::printf("%u rounds, %u closes refused while buffers were queued, %ld buffers delivered\n",
              total, refused, delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LayerRace,
    ::testing::Values(RaceCase{"add_stop_reset", Steps::add_stop_reset, 512},
                      RaceCase{"add_start_stop_reset", Steps::add_start_stop_reset, 64},
                      RaceCase{"start_add_reset", Steps::start_add_reset, 64},
                      RaceCase{"add_start_reset_stop", Steps::add_start_reset_stop, 512}),
    [](const auto &info) { return std::string(info.param.name); });
