// Recording end to end through the exported capture calls: the shared library, our
// wave-input layer and ALSA, from a private sound server (PulseAudio or PipeWire, as
// SONVEL_TEST_SERVER picks) whose source is fed a counting ramp, so that every frame the
// callback receives can be checked.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "ramp_check.h"
#include "sound_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::NoSoundDevice;
using sonvel_test::RampReport;
using sonvel_test::RampStart;
using sonvel_test::ServerKind;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

// Everything the application's callback received.  Runs on the device's callback thread.
struct Capture {
  std::mutex lock; // guards everything below
  std::vector<Uint8> bytes;
  std::vector<int> lengths;
  bool wrong_userdata = false;
  std::thread::id thread;

  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    bytes.clear();
    lengths.clear();
  }
  std::size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return bytes.size();
  }
  std::size_t calls() {
    std::lock_guard<std::mutex> hold(lock);
    return lengths.size();
  }
};

Capture capture;

void capture_callback(void *userdata, Uint8 *stream, int len) {
  std::lock_guard<std::mutex> hold(capture.lock);
  if (userdata != &capture) capture.wrong_userdata = true;
  capture.bytes.insert(capture.bytes.end(), stream, stream + len);
  capture.lengths.push_back(len);
  capture.thread = std::this_thread::get_id();
}

SDL_AudioSpec request(Uint16 format, Uint8 channels, int freq, Uint16 samples) {
  SDL_AudioSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.freq = freq;
  spec.format = format;
  spec.channels = channels;
  spec.samples = samples;
  spec.callback = capture_callback;
  spec.userdata = &capture;
  return spec;
}

// Waits until the callback has received `bytes` bytes; false at the watchdog bound.
bool wait_bytes(std::size_t bytes, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (capture.size() < bytes) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Two headers or more: more where one buffer holds less than 45 ms.
const std::regex header_lines("(Header (0x)?[0-9a-fA-F]+\n){2,}");

#define REQUIRE_SERVER()                                                                           \
  if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing()

class Recording : public ::testing::Test {
protected:
  void SetUp() override {
    capture.clear();
    {
      std::lock_guard<std::mutex> hold(capture.lock);
      capture.wrong_userdata = false;
    }
  }
  void TearDown() override {
    SDL_QuitSonvel();
    if (feeder) feeder->stop();
    std::lock_guard<std::mutex> hold(capture.lock);
    EXPECT_FALSE(capture.wrong_userdata) << "the callback got another userdata";
  }

  // Starts a server; false (with the test failed) when it cannot.
  bool start_server(const SoundServer::Options &options) {
    if (!server.start(options)) {
      ADD_FAILURE() << "the " << server.name() << " server did not start: " << server.error();
      return false;
    }
    return true;
  }
  // Waits for bytes as wait_bytes does; on failure says whether the server is the cause.
  ::testing::AssertionResult got_bytes(std::size_t bytes, std::chrono::milliseconds bound) {
    if (wait_bytes(bytes, bound)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << capture.size() << " of " << bytes << " bytes; server: "
                                         << (server.health().empty() ? "fine" : server.health());
  }
  // The recorded ramp, checked as far as the server allows: PulseAudio's pipe-source hands
  // over exactly what was written; PipeWire's source is clocked, so silence may come before
  // the ramp, and inside it when the feeder came late (counted, never taken for lost frames).
  void expect_ramp(const RampReport &r, const char *what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(r.unbroken()) << r.describe();
    if (server.kind() == ServerKind::pulse) {
      EXPECT_EQ(0u, r.inserted_silence) << r.describe();
    } else if (r.inserted_silence) {
      std::printf("%s: the server inserted %llu frames of silence in %llu runs\n", what,
                  static_cast<unsigned long long>(r.inserted_silence),
                  static_cast<unsigned long long>(r.silence_runs));
    }
  }
  void start_feeding() {
    feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
    feeder->start();
  }
  // Opens with stderr captured; returns open's result and checks its lines on success.
  int open(const SDL_AudioSpec &desired, SDL_AudioSpec *obtained) {
    ::testing::internal::CaptureStderr();
    const int result = SDL_OpenSonvel(&desired, obtained);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (result == 0) {
      EXPECT_TRUE(std::regex_match(err, header_lines)) << err;
    }
    return result;
  }

  SoundServer server;
  std::unique_ptr<Feeder> feeder;
};

TEST_F(Recording, TenSecondsOfRampArriveCompleteAndInOrder) {
  REQUIRE_SERVER();
  Watchdog dog("ten seconds of recording", 60s);
  ASSERT_TRUE(start_server({44100, 1, "s16le"}));
  ASSERT_EQ(SDL_InitSonvel(), 0);
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  SDL_AudioSpec obtained;
  ASSERT_EQ(open(desired, &obtained), 0);
  EXPECT_EQ(obtained.size, 512u);
  EXPECT_EQ(obtained.silence, 0);
  EXPECT_EQ(obtained.format, AUDIO_S16LSB);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  // Recording runs before the first frame is written, so the ramp's start is not held back
  // in the FIFO and handed over in a burst.
  start_feeding();

  constexpr std::size_t ten_seconds = 44100 * 10 * 2;
  ASSERT_TRUE(got_bytes(ten_seconds, 40s));
  SDL_CloseSonvel();
  const std::size_t calls_at_close = capture.calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.calls(), calls_at_close) << "a callback after close returned";

  std::lock_guard<std::mutex> hold(capture.lock);
  const RampReport r = sonvel_test::read_ramp(capture.bytes, server.options());
  expect_ramp(r, "ten seconds");
  EXPECT_TRUE(r.only_silence_before) << r.describe();
  if (server.kind() == ServerKind::pulse) {
    EXPECT_EQ(r.start, 0) << "the first frame written is the first received";
  } else {
    // The feeder starts right after recording does: little silence before the ramp.
    EXPECT_LT(r.start, 44100 / 2) << r.describe();
  }
  EXPECT_NE(capture.thread, std::this_thread::get_id());
  // Full buffers, except those the close handed back.
  for (std::size_t i = 0; i + 2 < capture.lengths.size(); ++i)
    ASSERT_EQ(capture.lengths[i], 512) << "buffer " << i;
}

struct FormatCase {
  const char *name;
  Uint16 format;
  Uint8 channels;
  int freq;
  const char *server_format;
  Uint16 obtained_format;
  Uint32 bytes_per_frame;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class RecordingFormat : public Recording, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RecordingFormat, ObtainedRecordTellsWhatArrives) {
  REQUIRE_SERVER();
  const FormatCase &c = GetParam();
  Watchdog dog("recording one second", 30s);
  ASSERT_TRUE(start_server({static_cast<unsigned>(c.freq), c.channels, c.server_format}));
  ASSERT_EQ(SDL_InitSonvel(), 0);
  const SDL_AudioSpec desired = request(c.format, c.channels, c.freq, 512);
  SDL_AudioSpec obtained;
  ASSERT_EQ(open(desired, &obtained), 0);
  EXPECT_EQ(obtained.format, c.obtained_format);
  EXPECT_EQ(obtained.size, 512 * c.bytes_per_frame);
  EXPECT_EQ(obtained.silence, 0);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  start_feeding();
  ASSERT_TRUE(got_bytes(static_cast<std::size_t>(c.freq) * c.bytes_per_frame, 20s));
  SDL_CloseSonvel();

  std::lock_guard<std::mutex> hold(capture.lock);
  const RampReport r = sonvel_test::read_ramp(capture.bytes, server.options());
  expect_ramp(r, c.name);
  EXPECT_TRUE(r.only_silence_before) << r.describe();
  EXPECT_GT(r.ramp_frames, static_cast<std::uint64_t>(c.freq) / 2) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFormat,
    ::testing::Values(FormatCase{"S8MonoAsU8", AUDIO_S8, 1, 22050, "u8", AUDIO_U8, 1},
                      FormatCase{"U16StereoAsS16", AUDIO_U16LSB, 2, 48000, "s16le", AUDIO_S16LSB,
                                 4}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return info.param.name; });

TEST_F(Recording, PauseHaltsTheCallbacksAndResumeBringsThemBack) {
  REQUIRE_SERVER();
  Watchdog dog("pause and resume", 60s);
  ASSERT_TRUE(start_server({44100, 1, "s16le"}));
  ASSERT_EQ(SDL_InitSonvel(), 0);
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  SDL_AudioSpec obtained;
  ASSERT_EQ(open(desired, &obtained), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  start_feeding();
  ASSERT_TRUE(got_bytes(44100, 20s));

  ASSERT_EQ(SDL_PauseSonvel(1), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  // The halt waits for no callback: its partly filled buffer comes just after it returns;
  // after that, nothing.
  // Paused for longer than the library keeps: a pipe source stops being read meanwhile, and
  // what its writer put in the pipe must not come broken after the resume.  The ramp's
  // values wrap every 65536 frames (1.486 s): 1.85 s puts fresh sound 0.36 s past a wrap,
  // far from both a step back and a whole wrap.  (At 1.5 s, fresh sound came just short of
  // a wrap whenever the lag after the resume was some tens of ms longer than before it, and
  // looked like a step back.)
  std::this_thread::sleep_for(100ms);
  const std::size_t bytes_at_pause = capture.size();
  std::this_thread::sleep_for(1750ms);
  EXPECT_EQ(capture.size(), bytes_at_pause) << "callbacks went on while paused";

  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  ASSERT_TRUE(got_bytes(bytes_at_pause + 44100, 20s));
  SDL_CloseSonvel();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);

  std::lock_guard<std::mutex> hold(capture.lock);
  const std::vector<Uint8> before(capture.bytes.begin(),
                                  capture.bytes.begin() + static_cast<long>(bytes_at_pause));
  const std::vector<Uint8> after(capture.bytes.begin() + static_cast<long>(bytes_at_pause),
                                 capture.bytes.end());
  const RampReport r_before = sonvel_test::read_ramp(before, server.options());
  const RampReport r_after = sonvel_test::read_ramp(after, server.options(), RampStart::anywhere);
  expect_ramp(r_before, "before the pause");
  expect_ramp(r_after, "after the pause");
  EXPECT_TRUE(r_after.only_silence_before) << r_after.describe();
  if (server.kind() == ServerKind::pulse) {
    EXPECT_EQ(r_after.start, 0) << r_after.describe();
  }
  // Resumed on sound that came after the pause, never on frames delivered before it.  (A
  // server may hold back what is written while nobody records, in its FIFO, so the ramp may
  // go on where it stopped; a repeat or a step back would be stale sound.)
  const auto last = static_cast<std::uint16_t>(r_before.last_value);
  const auto first = static_cast<std::uint16_t>(r_after.first_value);
  const auto step = static_cast<std::uint16_t>(first - last);
  EXPECT_GE(step, 1) << "a frame from before the pause came again";
  EXPECT_LT(step, 32768) << "resume went back to older sound";
}

TEST_F(Recording, SecondOpenIsRefusedAndAfterCloseANewOpenRecords) {
  REQUIRE_SERVER();
  Watchdog dog("open twice", 30s);
  ASSERT_TRUE(start_server({44100, 1, "s16le"}));
  ASSERT_EQ(SDL_InitSonvel(), 0);
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  SDL_AudioSpec obtained;
  ASSERT_EQ(open(desired, &obtained), 0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Already Initialized\n");
  EXPECT_STREQ(SDL_GetError(), "Already initialized");
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  SDL_CloseSonvel();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);

  ASSERT_EQ(open(desired, &obtained), 0);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  start_feeding();
  EXPECT_TRUE(got_bytes(4410 * 2, 20s)) << "the second device delivered nothing";
}

TEST_F(Recording, BigEndianRequestIsRefusedByTheDevice) {
  REQUIRE_SERVER();
  Watchdog dog("big-endian open", 30s);
  ASSERT_TRUE(start_server({44100, 1, "s16le"}));
  ASSERT_EQ(SDL_InitSonvel(), 0);
  for (Uint16 format : {AUDIO_S16MSB, AUDIO_U16MSB}) {
    const SDL_AudioSpec desired = request(format, 1, 44100, 256);
    SDL_AudioSpec obtained;
    SDL_SetError("before");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Couldn't open.\n\n");
    EXPECT_STREQ(SDL_GetError(), "before");
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  }
  // The driver was left closed.
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  EXPECT_EQ(open(desired, nullptr), 0);
}

TEST_F(Recording, NoServerAndNoCardLeaveNothingToOpen) {
  Watchdog dog("open with no device", 30s);
  NoSoundDevice none;
  ASSERT_EQ(SDL_InitSonvel(), 0);
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  SDL_AudioSpec obtained;
  SDL_SetError("before");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No audio devices, open failed.\n");
  EXPECT_STREQ(SDL_GetError(), "before");
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
}

TEST_F(Recording, AThousandLifeCyclesLeaveNothingBehindAndNeverHang) {
  REQUIRE_SERVER();
  ASSERT_TRUE(start_server({44100, 1, "s16le"}));
  start_feeding();
  const SDL_AudioSpec desired = request(AUDIO_S16LSB, 1, 44100, 256);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    Watchdog dog("life cycle " + std::to_string(cycle), 20s);
    ASSERT_EQ(SDL_InitSonvel(), 0);
    SDL_AudioSpec obtained;
    ASSERT_EQ(open(desired, &obtained), 0) << "cycle " << cycle << ": " << SDL_GetError();
    ASSERT_EQ(SDL_PauseSonvel(0), 0);
    // Every tenth cycle records a little, so that close meets buffers in flight.
    if (cycle % 10 == 0) wait_bytes(capture.size() + 512, 2s);
    SDL_CloseSonvel();
    SDL_QuitSonvel();
    ASSERT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  }
}

} // namespace
