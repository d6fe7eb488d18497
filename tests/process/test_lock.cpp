// SDL_LockSonvel and SDL_UnlockSonvel against a real recording: while a thread holds the
// pair, the capture callback is not running and does not start, so state the callback and
// that thread both update is never seen half-updated; a long hold only delays the callback,
// and the sound recorded meanwhile still arrives whole.
#include "ramp_recording.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

class LockPair : public process_test::RampServer {
protected:
  void SetUp() override {
    RampServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ramp.reset();
    ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
    SDL_AudioSpec desired = process_test::mono16(256, locked_callback, nullptr);
    ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0) << SDL_GetError();
    ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
    feed();
    ASSERT_TRUE(wait_for([] { return ramp.buffers.load() >= 20; }, 10s)) << "no buffers arrived";
  }
  void TearDown() override { SDL_QuitSonvel(); }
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

} // namespace
