// SDL_LockSonvel and SDL_UnlockSonvel against a real recording: while a thread holds the
// pair, the capture callback is not running and does not start, so state the callback and
// that thread both update is never seen half-updated; a long hold only delays the callback,
// and the sound recorded meanwhile still arrives whole.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "ramp_recording.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using process_test::Ramp;
using process_test::wait_for;

Ramp ramp;

// Updated by the callback and by the test's thread, under the lock pair only: plain words,
// so that an update seen half-made (or, under ThreadSanitizer, any unguarded access) shows.
struct Pair {
  long first = 0;
  long second = 0;
} shared;

// Runs on the device's callback thread.
void SDLCALL locked_callback(void *, Uint8 *stream, int len) {
  ramp.take(stream, len);
  ++shared.first;
  std::this_thread::sleep_for(100us); // a window for an unguarded reader
  ++shared.second;
}

// A recording of the private server's ramp into `callback`, under way once `buffers`
// buffers arrived; the test's TearDown quits.
class Recording : public process_test::RampServer {
protected:
  void start_recording(process_test::Callback callback, long buffers) {
    RampServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ramp.reset();
    ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
    SDL_AudioSpec desired = process_test::mono16(256, callback, nullptr);
    ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0) << SDL_GetError();
    ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
    feed();
    ASSERT_TRUE(wait_for([buffers] { return ramp.buffers.load() >= buffers; }, 10s))
        << "no buffers arrived";
  }
  void TearDown() override { SDL_QuitSonvel(); }
};

class LockPair : public Recording {
protected:
  void SetUp() override { start_recording(locked_callback, 20); }
};

TEST_F(LockPair, StateSharedWithTheCallbackIsNeverSeenHalfUpdated) {
  sonvel_test::Watchdog dog("updates under the lock pair", 60s);
  long torn = 0, rounds = 0;
  const long until = ramp.buffers.load() + 100;
  while (ramp.buffers.load() < until) {
    SDL_LockSonvel();
    if (shared.first != shared.second) ++torn;
    shared.first += 1000;
    std::this_thread::sleep_for(100us);
    shared.second += 1000;
    SDL_UnlockSonvel();
    ++rounds;
    std::this_thread::sleep_for(200us);
  }
  SDL_LockSonvel();
  const bool equal = shared.first == shared.second;
  SDL_UnlockSonvel();
  EXPECT_EQ(torn, 0) << "of " << rounds << " looks under the lock";
  EXPECT_TRUE(equal);
  EXPECT_GT(rounds, 0);
}

TEST_F(LockPair, AHoldDelaysTheCallbackNestsAndLosesNoFrame) {
  sonvel_test::Watchdog dog("a 200 ms hold of the lock pair", 60s);
  SDL_LockSonvel();
  SDL_LockSonvel(); // nests
  // Give a callback already past its start the moment to end.
  std::this_thread::sleep_for(20ms);
  const long held_at = ramp.buffers.load();
  SDL_UnlockSonvel(); // still held once
  // An unlock on a thread that does not hold it changes nothing.
  std::thread([] { SDL_UnlockSonvel(); }).join();
  std::this_thread::sleep_for(200ms);
  const long after_hold = ramp.buffers.load();
  const long samples_at_release = ramp.samples.load();
  SDL_UnlockSonvel();

  EXPECT_EQ(after_hold, held_at) << "the callback ran while the lock was held";
  // Once released the callback catches up with what was recorded meanwhile.
  EXPECT_TRUE(wait_for([samples_at_release] {
                return ramp.samples.load() >= samples_at_release + 44100 / 5;
              },
              5s))
      << "the recording did not go on after the hold";
  EXPECT_EQ(ramp.breaks.load(), 0) << "frames lost across the hold, the first break at sample "
                                   << ramp.first_break.load();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
}

// SDL's habit: a pause under the lock pair, on either way to the sound.  The callback is
// kept waiting for the pair (a buffer fills while it is held), so a pause that waited for
// the callback would never return.  Each pause returns at once, and once the pair is let go
// the recording is as asked: a start on a started device loses no frame, a halt's partial
// buffer reaches the callback and nothing follows it.
enum class Asked { StartWhilePlaying, HaltWhilePlaying, StartWhilePaused };

struct PauseCase {
  const char *backend;
  Asked asked;
  bool under_pair;
};

std::string case_name(const PauseCase &c) {
  static const char *const asked[] = {"StartWhilePlaying", "HaltWhilePlaying", "StartWhilePaused"};
  return std::string(c.backend) + "_" + asked[static_cast<int>(c.asked)] +
         (c.under_pair ? "_UnderThePair" : "_Unlocked");
}

void PrintTo(const PauseCase &c, std::ostream *os) { *os << case_name(c); }

class PauseHabit : public Recording, public ::testing::WithParamInterface<PauseCase> {
protected:
  void SetUp() override { start_recording(counting_callback, 10); }

  // Runs on the device's callback thread.
  static void SDLCALL counting_callback(void *, Uint8 *stream, int len) { ramp.take(stream, len); }

  sonvel_test::ChosenBackend backend_{GetParam().backend};
};

TEST_P(PauseHabit, ReturnsAtOnceAndRecordsAsAskedAfterTheUnlock) {
  const PauseCase &c = GetParam();
  sonvel_test::Watchdog dog("a pause " + case_name(c), 20s);
  if (c.asked == Asked::StartWhilePaused) {
    ASSERT_EQ(SDL_PauseSonvel(1), 0) << SDL_GetError();
    std::this_thread::sleep_for(50ms); // the halt's partial buffer is delivered
  }
  const int pause_on = c.asked == Asked::HaltWhilePlaying ? 1 : 0;
  const long breaks_before = ramp.breaks.load();

  if (c.under_pair) {
    SDL_LockSonvel();
    // Long enough for the next buffer to fill and its callback to wait for the pair.
    std::this_thread::sleep_for(30ms);
  }
  const auto start = std::chrono::steady_clock::now();
  const int result = SDL_PauseSonvel(pause_on);
  const auto took = std::chrono::steady_clock::now() - start;
  const SDL_audiostatus status = SDL_GetSonvelStatus();
  if (c.under_pair) SDL_UnlockSonvel();

  EXPECT_EQ(result, 0) << SDL_GetError();
  EXPECT_LT(took, 200ms) << "the pause waited for the callback";
  const SDL_audiostatus asked = pause_on ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING;
  EXPECT_EQ(status, asked) << "the status as the pause returned";
  EXPECT_EQ(SDL_GetSonvelStatus(), asked);

  const long at_unlock = ramp.buffers.load();
  if (pause_on) {
    // The buffer that waited for the pair, and the halt's partial one, come; then nothing.
    std::this_thread::sleep_for(100ms);
    const long settled = ramp.buffers.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ramp.buffers.load(), settled) << "buffers came after the halt";
    if (c.under_pair) {
      EXPECT_GT(settled, at_unlock) << "the buffer held back by the pair never came";
    }
  } else {
    EXPECT_TRUE(wait_for([at_unlock] { return ramp.buffers.load() >= at_unlock + 20; }, 5s))
        << "the recording did not go on after the unlock";
  }
  if (c.asked == Asked::StartWhilePlaying) {
    EXPECT_EQ(ramp.breaks.load(), breaks_before)
        << "a start on a started device lost frames, the first break at sample "
        << ramp.first_break.load();
  }
}

std::vector<PauseCase> pause_cases() {
  std::vector<PauseCase> cases;
  for (const char *backend : {"pulse", "alsa"})
    for (Asked asked : {Asked::StartWhilePlaying, Asked::HaltWhilePlaying, Asked::StartWhilePaused})
      for (bool under_pair : {true, false})
        cases.push_back(PauseCase{backend, asked, under_pair});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseHabit, ::testing::ValuesIn(pause_cases()),
                         [](const ::testing::TestParamInfo<PauseCase> &info) {
                           return case_name(info.param);
                         });

} // namespace
