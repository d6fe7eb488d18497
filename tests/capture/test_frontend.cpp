// The front end of the capture calls, against recording test drivers: which driver init
// picks, which calls reach it, and the refusals with their texts.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "sdl_flavour.h"
#include "test_drivers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using test_drivers::calls;

// A request that passes the front end's checks. Tests spoil one field of it to provoke a refusal;
// fields not set here, the callback among them, stay zero.
SDL_AudioSpec good_request() {
  SDL_AudioSpec spec{};
  spec.freq = 44100;
  spec.format = AUDIO_S16LSB;
  spec.channels = 1;
  spec.samples = 256;
  return spec;
}

class FrontEnd : public ::testing::Test {
protected:
  // The driver index and the status are globals of the process, so each test first makes sure that
  // the one before left them clean; a failed ASSERT here keeps the test body from running. The
  // marker text lets a test tell a call that set no error from one that did.
  void SetUp() override {
    test_drivers::reset();
    ASSERT_EQ(current_driver, -1) << "a previous test left the library initialised";
    ASSERT_EQ(capture_status.load(), SDL_AUDIO_STOPPED);
    SDL_SetError("untouched");
  }
  // Quit does nothing without a driver, so it can follow tests that never initialised or have
  // already quit. The status is then stored by hand, because a test may set it with no driver
  // present, and quit would not put it back.
  void TearDown() override {
    SDL_QuitSonvel();
    capture_status = SDL_AUDIO_STOPPED;
  }
  static std::string error() { return SDL_GetError(); }
};

TEST_F(FrontEnd, InitPicksTheFirstUsableDriverAndTriesNoFurther) {
  EXPECT_EQ(SDL_InitSonvel(), 0);
  EXPECT_EQ(current_driver, 1);
  // The recorded calls prove the early stop: entry 0 is asked and fails, entry 1 is accepted, and
  // no "init 2" follows.
  EXPECT_EQ(calls, (Calls{"init 0", "init 1"}));
}

TEST_F(FrontEnd, InitWithNoUsableDriverFails) {
  // Entry 0 keeps the failing result that reset() left. The values -1 and -5 show that the sign
  // decides, not one particular error code.
  test_drivers::init_result[1] = -1;
  test_drivers::init_result[2] = -5;
  EXPECT_EQ(SDL_InitSonvel(), -1);
  EXPECT_EQ(error(), "No usable input drivers\n");
  EXPECT_EQ(current_driver, -1);
  EXPECT_EQ(calls, (Calls{"init 0", "init 1", "init 2"}));
}

TEST_F(FrontEnd, AnInitResultOfZeroOrMoreMeansUsable) {
  test_drivers::init_result[0] = 3;
  EXPECT_EQ(SDL_InitSonvel(), 0);
  EXPECT_EQ(current_driver, 0);
}

TEST_F(FrontEnd, SecondInitIsRefusedAndKeepsTheFirstDriver) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  calls.clear();
  test_drivers::init_result[0] = 0; // would be picked if init walked the table again
  EXPECT_EQ(SDL_InitSonvel(), -1);
  EXPECT_EQ(error(), "Audio Input already initialized!\n");
  EXPECT_EQ(current_driver, 1);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrontEnd, CallsBeforeInitAreRefused) {
  SDL_AudioSpec spec = good_request();
  EXPECT_EQ(SDL_OpenSonvel(&spec, nullptr), -1);
  EXPECT_EQ(error(), "Not initialized, call SDL_InitSonvel() first\n");
  SDL_SetError("untouched");
  EXPECT_EQ(SDL_PauseSonvel(0), -1);
  EXPECT_EQ(error(), "Not initialized, call SDL_InitSonvel() first\n");
  SDL_SetError("untouched");
  SDL_CloseSonvel();
  SDL_QuitSonvel();
  // Close and quit return nothing, so before init they do nothing silently: the marker set just
  // above must survive both.
  EXPECT_EQ(error(), "untouched");
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrontEnd, PauseBeforeOpenIsRefused) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  calls.clear();
  EXPECT_EQ(SDL_PauseSonvel(0), -1);
  EXPECT_EQ(error(), "Audio not open, call SDL_OpenSonvel() first\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrontEnd, OpenRefusesABadRequestBeforeTheDriverSeesIt) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  calls.clear();
  SDL_AudioSpec spec = good_request();
  // Only the rate is spoiled, so the text can come from no other check. The null request further
  // down is refused as well, but leaves the error string alone.
  spec.freq = 16000;
  EXPECT_EQ(SDL_OpenSonvel(&spec, nullptr), -1);
  EXPECT_EQ(error(), "Invalid frequency: 16000\n");
  SDL_SetError("untouched");
  EXPECT_EQ(SDL_OpenSonvel(nullptr, nullptr), -1);
  EXPECT_EQ(error(), "untouched");
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrontEnd, OpenForwardsBothRecordsAndTheDriversResult) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  calls.clear();
  SDL_AudioSpec desired = good_request(), obtained{};
  // On a failed open the test driver does not mark the device open, so the status must stay
  // stopped; the front end may not set it by itself.
  test_drivers::open_result = -1;
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  test_drivers::open_result = 0;
  EXPECT_EQ(SDL_OpenSonvel(&desired, nullptr), 0);
  // Addresses are compared, not contents: the driver must get the caller's own records, and a null
  // second record must arrive as null.
  EXPECT_EQ(test_drivers::last_desired, &desired);
  EXPECT_EQ(test_drivers::last_obtained, nullptr);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  // The front end leaves "already open" to the driver.
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  EXPECT_EQ(test_drivers::last_obtained, &obtained);
  EXPECT_EQ(calls, (Calls{"open 1", "open 1", "open 1"}));
}

TEST_F(FrontEnd, PauseAndCloseReachTheDriverOnlyWhileOpen) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  SDL_AudioSpec desired = good_request();
  ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0);
  calls.clear();
  EXPECT_EQ(SDL_PauseSonvel(0), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  // A non-zero argument pauses, and the driver receives it unchanged: the log below shows 7, not a
  // value reduced to 1.
  EXPECT_EQ(SDL_PauseSonvel(7), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  SDL_CloseSonvel();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  SDL_CloseSonvel(); // nothing open: the driver is not called
  EXPECT_EQ(calls, (Calls{"pause 1 0", "pause 1 7", "close 1"}));
}

TEST_F(FrontEnd, QuitClosesAnOpenDeviceThenQuitsTheDriver) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  SDL_AudioSpec desired = good_request();
  ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0);
  calls.clear();
  SDL_QuitSonvel();
  EXPECT_EQ(current_driver, -1);
  // The order matters: the device is closed while its driver is still initialised, and only then
  // does the driver quit.
  EXPECT_EQ(calls, (Calls{"close 1", "quit 1"}));
  calls.clear();
  SDL_QuitSonvel(); // not initialised any more: nothing
  EXPECT_TRUE(calls.empty());
}

TEST_F(FrontEnd, InitQuitInitSucceeds) {
  ASSERT_EQ(SDL_InitSonvel(), 0);
  SDL_QuitSonvel();
  // Driver 1 served the first round. Making entry 0 usable now shows that a new init walks the
  // table from its start instead of going back to the earlier choice.
  test_drivers::init_result[0] = 0;
  EXPECT_EQ(SDL_InitSonvel(), 0);
  EXPECT_EQ(current_driver, 0);
  EXPECT_EQ(calls, (Calls{"init 0", "init 1", "quit 1", "init 0"}));
}

TEST_F(FrontEnd, StatusIsReadWithoutChecks) {
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  capture_status = SDL_AUDIO_PLAYING; // as a driver would leave it
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
}

// On a thread inside the application's callback, every call that would change the library is
// refused with its own text, and reaches no driver entry; the same calls work again once the
// callback has returned.
TEST_F(FrontEnd, CallsFromInsideTheCallbackReachNoDriverAndChangeNothing) {
  // One refused call per row. The lambdas give each call the same signature; for the two that
  // return nothing, the comma operator supplies the 0.
  struct Inside {
    const char *name;
    std::function<int()> call; // its result, or 0 for the calls that return nothing
    int refused_result;
  };
  SDL_AudioSpec desired = good_request();
  const Inside inside_calls[] = {
      {"SDL_InitSonvel", [] { return SDL_InitSonvel(); }, -1},
      {"SDL_OpenSonvel", [&] { return SDL_OpenSonvel(&desired, nullptr); }, -1},
      {"SDL_PauseSonvel", [] { return SDL_PauseSonvel(1); }, -1},
      {"SDL_CloseSonvel", [] { return SDL_CloseSonvel(), 0; }, 0},
      {"SDL_QuitSonvel", [] { return SDL_QuitSonvel(), 0; }, 0},
  };
  ASSERT_EQ(SDL_InitSonvel(), 0);
  ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  // All rows share one device that is open and playing. A refused call must leave it so, which the
  // checks at the end of each round confirm before the next row relies on it.
  for (const Inside &c : inside_calls) {
    calls.clear();
    SDL_SetError("untouched");
    {
      // The thread counts as inside the callback for as long as this object lives, so the inner
      // braces end that state before the checks that follow.
      const CallbackScope callback;
      EXPECT_TRUE(inside_app_callback());
      EXPECT_EQ(c.call(), c.refused_result) << c.name;
    }
    EXPECT_FALSE(inside_app_callback());
    // Where the thread's error string is shared with the application's other threads, the
    // refusal shows only in its result.
    if (sonvel_test::error_string_per_thread()) {
      EXPECT_EQ(error(), std::string(c.name) + "() not allowed from inside the capture callback\n");
    } else {
      EXPECT_EQ(error(), "untouched") << c.name;
    }
    // The message is evaluated only when the check fails, that is when calls holds an entry, so
    // front() is not reached on an empty vector.
    EXPECT_TRUE(calls.empty()) << c.name << " reached the driver: " << calls.front();
    EXPECT_EQ(current_driver, 1) << c.name;
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING) << c.name;
  }
  calls.clear();
  // The same quit that was refused in the loop now closes and quits, so the refusal left no
  // lasting block behind.
  SDL_QuitSonvel();
  EXPECT_EQ(calls, (Calls{"close 1", "quit 1"}));
}

} // namespace
