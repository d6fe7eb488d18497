// Faults while recording from the private sound server (PulseAudio or PipeWire, as
// SONVEL_TEST_SERVER picks): the server killed or frozen, the samples stopping, an
// application callback that blocks.  Every call that could hang runs under a
// watchdog that stops the test program when it does not return in time; the times measured
// are printed for the record, never compared.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "sound_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::ServerKind;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

// What the callback saw, and a way to make it block.  The callback runs on the device's
// callback thread.
struct Recorder {
  std::atomic<int> calls{0};
  std::atomic<long long> bytes{0};
  std::atomic<bool> inside{false};
  std::atomic<int> block_on_call{0}; // 0: never; n: the n-th call blocks for block_for
  std::chrono::milliseconds block_for{0};
  std::atomic<bool> blocking{false};
  std::atomic<bool> wrong_userdata{false};
  std::atomic<bool> count_loud{false}; // while set, non-zero bytes are added to loud_bytes
  std::atomic<long long> loud_bytes{0};

  void reset() {
    calls = 0;
    bytes = 0;
    inside = false;
    block_on_call = 0;
    blocking = false;
    wrong_userdata = false;
    count_loud = false;
    loud_bytes = 0;
  }
};

Recorder recorder;

void SDLCALL record_callback(void *userdata, Uint8 *stream, int len) {
  recorder.inside = true;
  if (userdata != &recorder) recorder.wrong_userdata = true;
  // Touch every byte, so a released sample area shows under AddressSanitizer.
  int loud = 0;
  for (int i = 0; i < len; ++i)
    loud += stream[i] != 0;
  if (recorder.count_loud) recorder.loud_bytes += loud;
  const int n = ++recorder.calls;
  recorder.bytes += len;
  if (n == recorder.block_on_call.load()) {
    recorder.blocking = true;
    std::this_thread::sleep_for(recorder.block_for);
    recorder.blocking = false;
  }
  recorder.inside = false;
}

SDL_AudioSpec mono16(Uint16 samples = 256) {
  return sonvel_test::mono16_spec(samples, record_callback, &recorder);
}

// Polls until pred holds; false once the bound has passed (a watchdog bound for a wait,
// not a measurement).
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs call under a watchdog of `bound` and returns the milliseconds it took.
double timed(const char *what, std::chrono::milliseconds bound, const std::function<void()> &call) {
  Watchdog watchdog(what, bound);
  const auto start = Clock::now();
  call();
  return ms_since(start);
}

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing();
    recorder.reset();
    server_ = std::make_unique<SoundServer>();
    ASSERT_TRUE(server_->start()) << "the " << server_->name()
                                  << " server did not start: " << server_->error();
    feeder_ = std::make_unique<Feeder>(*server_, Feeder::sine(server_->options(), 440, 0.5));
    ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
  }
  void TearDown() override {
    {
      Watchdog watchdog("SDL_QuitSonvel at the end of a test", 3000ms);
      SDL_QuitSonvel();
    }
    if (feeder_) feeder_->stop();
    feeder_.reset();
    server_.reset();
  }

  // Opens, starts and waits for the first buffers.
  void record(Uint16 samples = 256) {
    SDL_AudioSpec desired = mono16(samples);
    SDL_AudioSpec obtained;
    ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0) << SDL_GetError();
    ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
    feeder_->start();
    ASSERT_TRUE(wait_for([] { return recorder.calls.load() >= 10; }, 5000ms))
        << "no buffers arrived; calls " << recorder.calls.load() << "; server: "
        << (server_->health().empty() ? "fine" : server_->health());
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<Feeder> feeder_;
};

TEST_F(Faults, ServerKilledMidRecordingNoCallHangsAndANewServerRecordsAgain) {
  ASSERT_NO_FATAL_FAILURE(record());
  server_->kill_hard();
  feeder_->stop();
  std::this_thread::sleep_for(200ms); // let the layer meet the dead server
  const int calls_at_kill = recorder.calls.load();

  timed("SDL_PauseSonvel(1) after the server was killed", 500ms,
        [] { EXPECT_EQ(SDL_PauseSonvel(1), 0); });
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  timed("SDL_PauseSonvel(0) after the server was killed", 500ms,
        [] { EXPECT_EQ(SDL_PauseSonvel(0), 0); });
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  const double close_ms =
      timed("SDL_CloseSonvel after the server was killed", 500ms, [] { SDL_CloseSonvel(); });
  std::printf("close after the server was killed: %.1f ms (%d buffers before the kill)\n", close_ms,
              calls_at_kill);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_FALSE(recorder.inside.load());

  // With the server down, open fails as with no device at all (ALSA says ECONNREFUSED for
  // PulseAudio, EHOSTDOWN for PipeWire) and leaves nothing open.
  SDL_AudioSpec desired = mono16();
  int opened = 0;
  ::testing::internal::CaptureStderr();
  timed("SDL_OpenSonvel with the server down", 3000ms,
        [&] { opened = SDL_OpenSonvel(&desired, nullptr); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No audio devices, open failed.\n");
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);

  // A new server: a new open records again.
  ASSERT_TRUE(server_->start()) << server_->error();
  feeder_ = std::make_unique<Feeder>(*server_, Feeder::sine(server_->options(), 440, 0.5));
  recorder.reset();
  ASSERT_NO_FATAL_FAILURE(record());
  EXPECT_GT(recorder.bytes.load(), 0);
  timed("SDL_CloseSonvel after the restart", 500ms, [] { SDL_CloseSonvel(); });
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
}

// The samples stop while the server runs on.  PulseAudio's pipe-source has no clock: no
// buffer comes at all.  PipeWire's source is clocked: buffers go on coming, silent.
TEST_F(Faults, FeedStoppingLeavesCloseAndPausePrompt) {
  ASSERT_NO_FATAL_FAILURE(record());
  recorder.count_loud = true;
  ASSERT_TRUE(wait_for([] { return recorder.loud_bytes.load() > 0; }, 2000ms))
      << "the sine being fed never arrived as sound";
  recorder.count_loud = false;
  feeder_->stop();
  std::this_thread::sleep_for(300ms); // what was written has come out by now
  const int calls = recorder.calls.load();
  recorder.loud_bytes = 0;
  recorder.count_loud = true;
  std::this_thread::sleep_for(200ms);
  recorder.count_loud = false;
  if (server_->kind() == ServerKind::pulse) {
    EXPECT_EQ(recorder.calls.load(), calls) << "buffers arrived with no samples written";
  } else {
    EXPECT_GT(recorder.calls.load(), calls) << "the clocked source stopped delivering";
    EXPECT_EQ(recorder.loud_bytes.load(), 0) << "sound arrived with no samples written";
  }

  timed("SDL_PauseSonvel(1) with no samples coming", 500ms,
        [] { EXPECT_EQ(SDL_PauseSonvel(1), 0); });
  timed("SDL_PauseSonvel(0) with no samples coming", 500ms,
        [] { EXPECT_EQ(SDL_PauseSonvel(0), 0); });
  const double close_ms =
      timed("SDL_CloseSonvel with no samples coming", 500ms, [] { SDL_CloseSonvel(); });
  std::printf("close with no samples coming: %.1f ms\n", close_ms);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
}

TEST_F(Faults, CloseWhileTheCallbackBlocksForTwoSeconds) {
  recorder.block_for = 2000ms;
  recorder.block_on_call = 20;
  ASSERT_NO_FATAL_FAILURE(record());
  ASSERT_TRUE(wait_for([] { return recorder.blocking.load(); }, 5000ms))
      << "the callback never blocked";

  const double close_ms =
      timed("SDL_CloseSonvel while the callback blocks for 2 s", 4000ms, [] { SDL_CloseSonvel(); });
  std::printf("close while the callback blocked for 2 s: %.1f ms\n", close_ms);
  // Close may wait for the callback or not; what it must not do is leave a callback running
  // into buffers it has released (AddressSanitizer sees that), or call it afterwards.
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  ASSERT_TRUE(wait_for([] { return !recorder.inside.load(); }, 3000ms));
  const int calls = recorder.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls.load(), calls) << "the callback ran after close";
  EXPECT_FALSE(recorder.wrong_userdata.load());

  // The library is usable again at once.
  recorder.reset();
  ASSERT_NO_FATAL_FAILURE(record());
  timed("SDL_CloseSonvel after the blocked callback", 500ms, [] { SDL_CloseSonvel(); });
}

// Quit with a device open and recording closes it as well, within the same bound.
TEST_F(Faults, QuitWhileRecordingClosesPromptly) {
  ASSERT_NO_FATAL_FAILURE(record());
  timed("SDL_QuitSonvel while recording", 500ms, [] { SDL_QuitSonvel(); });
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_FALSE(recorder.inside.load());
  EXPECT_EQ(SDL_PauseSonvel(0), -1);
  EXPECT_STREQ(SDL_GetError(), "Not initialized, call SDL_InitSonvel() first\n");
}

// Sends SIGCONT to a frozen server when it goes, so that a failed check never leaves the
// server stopped for the tear-down.
struct Thaw {
  int pid = -1;
  void now() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = -1;
  }
  ~Thaw() { now(); }
};

// What happens to the server, and when the call under test comes after it.
struct MomentCase {
  const char *name;
  bool freeze;     // SIGSTOP instead of SIGKILL
  int after_ms;    // the call comes this long after the signal
  const char *call; // "close", "quit" or "pause": the call timed first
  bool thaw = false; // a frozen server runs on after the pause: recording must go on
};

class FaultMoments : public Faults, public ::testing::WithParamInterface<MomentCase> {};

// Whenever the server dies or freezes, pause, close and quit return promptly and leave the
// library usable.  Buffers of 250 frames end inside the server's fragments, which is where a
// reader can leave a fragment half read.  The times are printed for the record; the
// watchdog only proves that nothing hangs.
TEST_P(FaultMoments, CallsReturnPromptly) {
  const MomentCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(record(250));
  std::this_thread::sleep_for(1000ms);
  Thaw thaw;
  const int calls_at_fault = recorder.calls.load();
  if (c.freeze) {
    const int pid = server_->pid();
    ASSERT_GT(pid, 0) << "the " << server_->name() << " server is not running";
    ASSERT_EQ(0, ::kill(pid, SIGSTOP));
    thaw.pid = pid;
  } else {
    server_->kill_hard();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
  constexpr auto prompt = 1000ms;
  std::string times;
  auto note = [&](const char *what, double ms) {
    char line[80];
    std::snprintf(line, sizeof line, " %s %.1f ms", what, ms);
    times += line;
  };
  times += " " + std::to_string(recorder.calls.load() - calls_at_fault) + " buffers after the fault;";
  const std::string call = c.call;
  if (call == "pause") {
    note("pause(1)", timed("SDL_PauseSonvel(1) after the fault", prompt,
                           [] { EXPECT_EQ(SDL_PauseSonvel(1), 0); }));
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
    note("pause(0)", timed("SDL_PauseSonvel(0) after the fault", prompt,
                           [] { EXPECT_EQ(SDL_PauseSonvel(0), 0); }));
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  }
  if (c.thaw) {
    // A server that was only slow for a moment costs nothing: the device records on.
    thaw.now();
    const int calls = recorder.calls.load();
    EXPECT_TRUE(wait_for([&] { return recorder.calls.load() >= calls + 20; }, 5000ms))
        << "recording did not go on after the server ran again; server: "
        << (server_->health().empty() ? "fine" : server_->health());
  }
  if (call != "quit")
    note("close", timed("SDL_CloseSonvel after the fault", prompt, [] { SDL_CloseSonvel(); }));
  note("quit", timed("SDL_QuitSonvel after the fault", prompt, [] { SDL_QuitSonvel(); }));
  std::printf("%s:%s\n", c.name, times.c_str());
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_FALSE(recorder.inside.load());
  const int calls = recorder.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls.load(), calls) << "the callback ran after close";
  thaw.now();

  // The library is usable again (the tear-down quits again).
  ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
}

constexpr MomentCase moment_cases[] = {
    {"killed_0_close", false, 0, "close"},      {"killed_0_quit", false, 0, "quit"},
    {"killed_0_pause", false, 0, "pause"},      {"killed_500_close", false, 500, "close"},
    {"killed_500_quit", false, 500, "quit"},    {"killed_500_pause", false, 500, "pause"},
    {"killed_1000_close", false, 1000, "close"}, {"killed_1000_quit", false, 1000, "quit"},
    {"killed_1000_pause", false, 1000, "pause"}, {"killed_1500_close", false, 1500, "close"},
    {"killed_1500_quit", false, 1500, "quit"},  {"killed_1500_pause", false, 1500, "pause"},
    {"killed_3000_close", false, 3000, "close"}, {"killed_3000_quit", false, 3000, "quit"},
    {"killed_3000_pause", false, 3000, "pause"}, {"frozen_500_close", true, 500, "close"},
    {"frozen_500_quit", true, 500, "quit"},     {"frozen_500_pause", true, 500, "pause"},
    {"frozen_500_pause_thawed", true, 500, "pause", true},
};

INSTANTIATE_TEST_SUITE_P(Table, FaultMoments, ::testing::ValuesIn(moment_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The server is killed and started again in the same place while the library records; the
// call under test comes while it is dead, just after it is back, or once buffers flow again.
enum class Point { dead, back, resumed };

struct RestartCase {
  const char *name;
  Point when;
  const char *call; // "pause", "close" or "quit"
};

class FaultRestart : public Faults, public ::testing::WithParamInterface<RestartCase> {};

// Recording goes on by itself after the restart, and pause, close and quit return promptly
// at every point of it.
TEST_P(FaultRestart, RecordingGoesOnAndCallsReturnPromptly) {
  const RestartCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(record(250));
  server_->kill_hard();
  feeder_->stop();
  std::this_thread::sleep_for(500ms);
  const std::string call = c.call;
  bool ended = false;
  auto act = [&](Point now) {
    if (c.when != now) return;
    double ms = 0;
    if (call == "pause") {
      ms = timed("SDL_PauseSonvel(1) around a restart", 1000ms,
                 [] { EXPECT_EQ(SDL_PauseSonvel(1), 0); });
      ms += timed("SDL_PauseSonvel(0) around a restart", 1000ms,
                  [] { EXPECT_EQ(SDL_PauseSonvel(0), 0); });
    } else if (call == "close") {
      ms = timed("SDL_CloseSonvel around a restart", 1000ms, [] { SDL_CloseSonvel(); });
      ended = true;
    } else {
      ms = timed("SDL_QuitSonvel around a restart", 1000ms, [] { SDL_QuitSonvel(); });
      ended = true;
    }
    std::printf("%s: %.1f ms\n", c.name, ms);
  };
  act(Point::dead);
  if (!ended) {
    ASSERT_TRUE(server_->restart()) << server_->error();
    feeder_ = std::make_unique<Feeder>(*server_, Feeder::sine(server_->options(), 440, 0.5));
    feeder_->start();
    act(Point::back);
  }
  if (!ended) {
    const int calls = recorder.calls.load();
    ASSERT_TRUE(wait_for([&] { return recorder.calls.load() >= calls + 10; }, 5000ms))
        << "recording did not go on after the restart";
    act(Point::resumed);
  }
  if (!ended) {
    const int calls = recorder.calls.load();
    EXPECT_TRUE(wait_for([&] { return recorder.calls.load() >= calls + 10; }, 5000ms))
        << "recording stopped after the call";
    timed("SDL_CloseSonvel at the end", 1000ms, [] { SDL_CloseSonvel(); });
  }
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  const int calls = recorder.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls.load(), calls) << "the callback ran after close";
  if (call == "quit") {
    ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError(); // the tear-down quits again
  }
}

constexpr RestartCase restart_cases[] = {
    {"pause_while_dead", Point::dead, "pause"},     {"close_while_dead", Point::dead, "close"},
    {"quit_while_dead", Point::dead, "quit"},       {"pause_when_back", Point::back, "pause"},
    {"close_when_back", Point::back, "close"},      {"quit_when_back", Point::back, "quit"},
    {"pause_after_resume", Point::resumed, "pause"}, {"close_after_resume", Point::resumed, "close"},
    {"quit_after_resume", Point::resumed, "quit"},
};

INSTANTIATE_TEST_SUITE_P(Table, FaultRestart, ::testing::ValuesIn(restart_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
