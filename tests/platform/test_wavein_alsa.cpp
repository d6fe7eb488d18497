// Our wave-input layer over ALSA, recording from the private sound server: order and
// completeness of the data, stop, start after stop, reset, close, stalls, a dying server,
// no device at all, and the refusals of bad arguments.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "recorder.h"
#include "sound_server.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::Message;
using sonvel_test::NoSoundDevice;
using sonvel_test::PulseServer;
using sonvel_test::Recorder;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;
using sonvel_test::close_left_open;
using sonvel_test::joined_data;
using sonvel_test::s16_at;
using sonvel_test::serve_ramp;
using Clock = std::chrono::steady_clock;

namespace {

// The first sample index at which the feeder's ramp breaks, or -1.
long ramp_break(const std::vector<uint8_t> &bytes, unsigned bits) {
  if (bits == 8) {
    for (size_t i = 1; i < bytes.size(); ++i)
      if (uint8_t(bytes[i - 1] + 1) != bytes[i] && bytes[i - 1] != bytes[i]) return long(i);
    return -1;
  }
  for (size_t i = 1; i < bytes.size() / 2; ++i)
    if (uint16_t(s16_at(bytes, i - 1) + 1) != s16_at(bytes, i)) return long(i);
  return -1;
}

using Layer = sonvel_test::RampLayer;

} // namespace

struct RampCase {
  unsigned rate, channels, bits, frames_per_buffer;
  size_t buffers;
};

class LayerRamp : public Layer, public ::testing::WithParamInterface<RampCase> {};

// The ramp arrives complete and in order, across many buffers, every buffer full and
// marked done, callbacks on one thread of their own that never overlap.
TEST_P(LayerRamp, ArrivesCompleteAndInOrder) {
  const RampCase c = GetParam();
  serve({c.rate, c.channels, c.bits == 8 ? "u8" : "s16le"});
  ASSERT_EQ(1u, waveInGetNumDevs());
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(c.rate, c.channels, c.bits)));
  const DWORD bytes = c.frames_per_buffer * c.channels * c.bits / 8;
  rec.add_buffers(4, bytes);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  const auto seconds = std::chrono::milliseconds(c.buffers * c.frames_per_buffer * 1000 / c.rate);
  ASSERT_TRUE(rec.wait_data(c.buffers, seconds + 20s)) << rec.data_messages() << " buffers";

  auto messages = rec.messages_copy();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(UINT(WIM_OPEN), messages.front().message);
  for (const auto &m : messages) {
    EXPECT_NE(std::this_thread::get_id(), m.thread);
    EXPECT_EQ(messages.front().thread, m.thread);
    if (m.message != WIM_DATA) continue;
    EXPECT_EQ(bytes, m.bytes);
    EXPECT_TRUE(m.flags & WHDR_DONE);
    EXPECT_FALSE(m.flags & WHDR_INQUEUE);
  }
  EXPECT_EQ(0, rec.overlapping.load());
  const auto all = joined_data(messages);
  EXPECT_EQ(-1, ramp_break(all, c.bits));
  if (c.bits == 16) {
    EXPECT_EQ(0, s16_at(all, 0)) << "recording started before the feeder: nothing is missing";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LayerRamp,
                         ::testing::Values(RampCase{44100, 1, 16, 256, 1100},
                                           RampCase{48000, 2, 16, 480, 200},
                                           RampCase{22050, 1, 8, 300, 100},
                                           RampCase{8000, 1, 16, 1000, 20}));

// Stop hands back the partly filled front buffer (just after it returns: it waits for no
// callback) and keeps the empty one; the next start records fresh sound; reset then hands
// back the rest; close delivers WIM_CLOSE.
TEST_F(Layer, StopStartResetClose) {
  serve();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 44100 * 2); // a second each: neither fills during the test
  feeder->start();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
  ASSERT_TRUE(rec.wait_data(1, 5s)) << "the stop's partial buffer never came";

  auto messages = rec.messages_copy();
  ASSERT_EQ(2u, messages.size()); // WIM_OPEN, then the partial buffer the stop handed back
  const Message first = messages[1];
  EXPECT_EQ(UINT(WIM_DATA), first.message);
  EXPECT_EQ(rec.headers[0].get(), first.header);
  EXPECT_GT(first.bytes, 0u);
  EXPECT_LT(first.bytes, 44100u * 2);
  EXPECT_TRUE(first.flags & WHDR_DONE);
  EXPECT_EQ(-1, ramp_break(first.data, 16));
  EXPECT_TRUE(rec.headers[1]->dwFlags & WHDR_INQUEUE) << "the empty buffer stays queued";
  EXPECT_EQ(WAVERR_STILLPLAYING, waveInClose(rec.handle));

  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  ASSERT_EQ(2u, rec.data_messages()) << "reset hands back the empty buffer";

  // Fresh sound: frames that waited in the ring while no buffer was queued are gone after a
  // stop and a start.  (The server's FIFO keeps what is written while we are stopped: that
  // is sound the device had not captured yet, so it may come.)
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  rec.add_buffers(1, 4410 * 2);
  ASSERT_TRUE(rec.wait_data(3, 5s));
  std::this_thread::sleep_for(300ms); // no buffer queued: the ring fills
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
  rec.add_buffers(1, 44100 * 2);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  messages = rec.messages_copy();
  ASSERT_EQ(5u, messages.size());
  const Message before = messages[3], after = messages[4];
  ASSERT_EQ(4410u * 2, before.bytes);
  ASSERT_GT(after.bytes, 0u);
  EXPECT_EQ(-1, ramp_break(after.data, 16));
  const uint16_t last_before = s16_at(before.data, before.bytes / 2 - 1);
  const uint16_t first_after = s16_at(after.data, 0);
  EXPECT_GE(uint16_t(first_after - last_before), 44100 * 250 / 1000)
      << "frames from the ring before the stop arrived after the start";

  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle));
  messages = rec.messages_copy();
  EXPECT_EQ(UINT(WIM_CLOSE), messages.back().message);
  EXPECT_EQ(6u, messages.size());
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInStart(rec.handle)) << "a closed handle stays unknown";
  rec.handle = nullptr;
}

// Reset before any start hands back every queued buffer, empty and in order.
TEST_F(Layer, ResetHandsBackEveryBuffer) {
  serve();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(3, 512);
  EXPECT_EQ(WAVERR_STILLPLAYING, waveInClose(rec.handle));
  EXPECT_EQ(WAVERR_STILLPLAYING,
            waveInUnprepareHeader(rec.handle, rec.headers[0].get(), sizeof(WAVEHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  const auto messages = rec.messages_copy();
  ASSERT_EQ(4u, messages.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(UINT(WIM_DATA), messages[i + 1].message);
    EXPECT_EQ(rec.headers[i].get(), messages[i + 1].header);
    EXPECT_EQ(0u, messages[i + 1].bytes);
    EXPECT_EQ(WHDR_DONE | WHDR_PREPARED, messages[i + 1].flags);
  }
  for (auto &h : rec.headers)
    EXPECT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(rec.handle, h.get(), sizeof(WAVEHDR)));
  EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle));
  EXPECT_EQ(UINT(WIM_CLOSE), rec.messages_copy().back().message);
  rec.handle = nullptr;
}

// A callback that stalls 50 ms every tenth buffer loses nothing: the frames wait in the ring.
TEST_F(Layer, StallingCallbackLosesNothing) {
  serve();
  // State the callback uses lives on the heap: the fixture's reset runs callbacks too.
  auto count = std::make_shared<int>(0);
  rec.inside = [count](const Message &m) {
    if (m.message == WIM_DATA && ++*count % 10 == 0) std::this_thread::sleep_for(50ms);
  };
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 512);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  ASSERT_TRUE(rec.wait_data(400, 30s));
  EXPECT_EQ(-1, ramp_break(joined_data(rec.messages_copy()), 16));
}

// A stop, reset or close waits for a callback that blocks: the buffers are the caller's.
TEST_F(Layer, ResetWaitsForABlockedCallback) {
  serve();
  struct Flags {
    std::atomic<bool> blocked{false}, released{false};
  };
  auto flags = std::make_shared<Flags>();
  std::atomic<bool> &blocked = flags->blocked, &released = flags->released;
  rec.inside = [flags](const Message &m) {
    if (m.message == WIM_DATA && !flags->blocked.exchange(true)) {
      std::this_thread::sleep_for(500ms);
      flags->released = true;
    }
  };
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 512);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  while (!blocked)
    std::this_thread::sleep_for(1ms);
  Watchdog dog("waveInReset behind a blocked callback", 10s);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  EXPECT_TRUE(released.load()) << "reset returned while the callback still held a buffer";
  EXPECT_EQ(2u, rec.data_messages());
}

// The server dies while recording: no call hangs, reset still hands every buffer back.
struct DeathCase {
  const char *name;
  bool hard;
  bool idle; // no buffer queued when the server dies: the layer is not reading
};

class LayerServerDeath : public Layer, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(LayerServerDeath, NoCallHangs) {
  serve();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(4, 500); // 250 frames: buffers end inside the server's fragments
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  ASSERT_TRUE(rec.wait_data(100, 20s));
  if (GetParam().idle) {
    rec.stop_circulating();
    size_t seen = 0; // the buffers still queued fill within a few ms
    for (int i = 0; i < 25 && rec.data_messages() != seen; ++i) {
      seen = rec.data_messages();
      std::this_thread::sleep_for(200ms);
    }
  }
  if (GetParam().hard)
    server.kill_hard();
  else
    server.stop();
  std::this_thread::sleep_for(300ms);
  {
    Watchdog dog("waveInStop after the server died", 10s);
    waveInStop(rec.handle);
  }
  {
    Watchdog dog("waveInStart after the server died", 10s);
    waveInStart(rec.handle);
  }
  rec.stop_circulating();
  {
    Watchdog dog("waveInReset after the server died", 10s);
    EXPECT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  }
  for (auto &h : rec.headers)
    EXPECT_FALSE(h->dwFlags & WHDR_INQUEUE) << "reset left a buffer with the device";
  {
    Watchdog dog("waveInClose after the server died", 10s);
    EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle));
  }
  EXPECT_EQ(UINT(WIM_CLOSE), rec.messages_copy().back().message);
  rec.handle = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Ways, LayerServerDeath,
                         ::testing::Values(DeathCase{"killed", true, false},
                                           DeathCase{"stopped", false, false},
                                           DeathCase{"killed_idle", true, true},
                                           DeathCase{"stopped_idle", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The sound server is killed and started again while the device records: the same buffers
// fill again with fresh sound.  `when` is the moment of the call under test: while the
// server is dead, just after it is back, or once recording has resumed.
enum class Moment { none, dead, back, resumed };
enum class Call { none, pause, close };

struct RestartCase {
  const char *name;
  Moment when;
  Call call;
};

// Where the 16-bit ramp breaks, leaving out runs of silence (a clocked source fills a gap
// with it): the indices of the samples that do not follow the one before.
std::vector<size_t> ramp_breaks(const std::vector<uint8_t> &bytes) {
  std::vector<size_t> breaks;
  const size_t n = bytes.size() / 2;
  long last = -1; // index of the last sample outside silence
  for (size_t i = 0; i < n; ++i) {
    const bool silent = s16_at(bytes, i) == 0 && ((i + 1 < n && s16_at(bytes, i + 1) == 0) ||
                                                  (i > 0 && s16_at(bytes, i - 1) == 0));
    if (silent) continue;
    if (last >= 0 && uint16_t(s16_at(bytes, size_t(last)) + 1) != s16_at(bytes, i))
      breaks.push_back(i);
    last = long(i);
  }
  return breaks;
}

class ServerRestartBase : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = SoundServer::missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  void TearDown() override {
    close_left_open(rec);
    if (feeder) feeder->stop();
  }

  // A new feeder whose ramp starts `offset` frames on from where the old one got to: what
  // comes after the gap can be told from anything before it.
  void feed(uint64_t offset) {
    if (feeder) feeder->stop();
    auto ramp = Feeder::ramp(server.options());
    feeder = std::make_unique<Feeder>(
        server, [ramp, offset](uint64_t first, unsigned frames, uint8_t *out) {
          ramp(first + offset, frames, out);
        });
    feeder->start();
  }

  SoundServer server;
  std::unique_ptr<Feeder> feeder;
  Recorder rec;
};

class LayerServerRestart : public ServerRestartBase,
                           public ::testing::WithParamInterface<RestartCase> {};
using LayerDeadServer = ServerRestartBase;

// Runs `call` under a watchdog: it must return promptly, whatever the server does.
void promptly(const char *what, const std::function<void()> &call) {
  Watchdog dog(what, 1000ms);
  call();
}

TEST_P(LayerServerRestart, RecordingResumesWithFreshSound) {
  const RestartCase c = GetParam();
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(4, 500); // 250 frames: buffers end inside the server's fragments
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feed(0);
  ASSERT_TRUE(rec.wait_data(100, 20s)) << rec.data_messages() << " buffers";

  bool closed = false;
  auto act = [&](Moment now) {
    if (c.when != now) return;
    if (c.call == Call::pause) {
      promptly("waveInStop around a server restart", [&] { waveInStop(rec.handle); });
      promptly("waveInStart around a server restart",
               [&] { EXPECT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle)); });
    } else if (c.call == Call::close) {
      rec.stop_circulating();
      promptly("waveInReset around a server restart",
               [&] { EXPECT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle)); });
      for (auto &h : rec.headers)
        EXPECT_FALSE(h->dwFlags & WHDR_INQUEUE) << "reset left a buffer with the device";
      promptly("waveInClose around a server restart",
               [&] { EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle)); });
      EXPECT_EQ(UINT(WIM_CLOSE), rec.messages_copy().back().message);
      rec.handle = nullptr;
      closed = true;
    }
  };

  const uint64_t written = feeder->frames_written();
  server.kill_hard();
  std::this_thread::sleep_for(500ms); // the layer meets the dead server and retries
  act(Moment::dead);
  if (closed) return;
  const size_t before = rec.data_messages();
  ASSERT_TRUE(server.restart()) << server.error();
  const auto back = Clock::now();
  feed(written + 20000);
  act(Moment::back);
  if (closed) return;
  ASSERT_TRUE(rec.wait_data(before + 1, 10s))
      << "recording did not resume after the restart: " << rec.data_messages() << " buffers";
  std::printf("recording resumed %.0f ms after the server was back\n",
              std::chrono::duration<double, std::milli>(Clock::now() - back).count());
  ASSERT_TRUE(rec.wait_data(before + 20, 10s));
  act(Moment::resumed);
  if (closed) return;
  ASSERT_TRUE(rec.wait_data(rec.data_messages() + 100, 10s));

  const auto all = joined_data(rec.messages_copy());
  const auto breaks = ramp_breaks(all);
  ASSERT_FALSE(breaks.empty()) << "no gap at all: the restart went unseen";
  if (c.call == Call::none || c.when == Moment::dead) {
    EXPECT_EQ(1u, breaks.size()) << "the ramp broke more than once (stale, repeated or "
                                    "garbage frames), first at "
                                 << breaks[0] << ", last at " << breaks.back();
  } else {
    EXPECT_LE(breaks.size(), 2u) << "a pause may add one gap, nothing more";
  }
  // The first frame after the gap comes from the new feeder.
  const uint16_t after = s16_at(all, breaks[0]);
  const uint16_t last_before = uint16_t(written - 1);
  EXPECT_GE(uint16_t(after - last_before), 20000 - 2000)
      << "frames after the gap do not come from the new feed";
}

double process_cpu_seconds() {
  rusage use;
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A dead server costs nothing while the device waits for it: no spin on the dead stream
// (the pipewire plugin reports it as an overrun, over and over), no memory growing.  The
// bounds are generous; the measured figures are printed for the record.
TEST_F(LayerDeadServer, CostsNothing) {
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(4, 512);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feed(0);
  ASSERT_TRUE(rec.wait_data(50, 20s));
  server.kill_hard();
  std::this_thread::sleep_for(500ms);
  const double cpu0 = process_cpu_seconds();
  const long rss0 = resident_kb();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double core = (process_cpu_seconds() - cpu0) / seconds;
  const long grown = resident_kb() - rss0;
  std::printf("dead %s server: %.1f%% of a core, resident memory %+ld kB in %.1f s\n",
              server.name(), core * 100, grown, seconds);
  EXPECT_LT(core, 0.5) << "the layer spins on the dead server";
  EXPECT_LT(grown, 16 * 1024) << "memory grows while the server is dead";
}

constexpr RestartCase restart_cases[] = {
    {"resumes", Moment::none, Call::none},
    {"pause_while_dead", Moment::dead, Call::pause},
    {"pause_when_back", Moment::back, Call::pause},
    {"pause_after_resume", Moment::resumed, Call::pause},
    {"close_while_dead", Moment::dead, Call::close},
    {"close_when_back", Moment::back, Call::close},
    {"close_after_resume", Moment::resumed, Call::close},
};

INSTANTIATE_TEST_SUITE_P(Moments, LayerServerRestart, ::testing::ValuesIn(restart_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A call from inside the callback is refused instead of deadlocking.
TEST_F(Layer, CallsFromTheCallbackAreRefused) {
  serve();
  auto results = std::make_shared<std::vector<MMRESULT>>();
  Recorder *r = &rec; // the fixture outlives every callback
  rec.inside = [results, r](const Message &m) {
    if (m.message != WIM_DATA || !results->empty())
      return; // at WIM_OPEN the handle is not known to the test yet
    HWAVEIN h = r->handle;
    results->push_back(waveInStart(h));
    results->push_back(waveInStop(h));
    results->push_back(waveInReset(h));
    results->push_back(waveInClose(h));
    results->push_back(waveInAddBuffer(h, m.header, sizeof(WAVEHDR)));
  };
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(1, 512);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  Watchdog dog("a call from inside the callback", 10s);
  ASSERT_TRUE(rec.wait_data(1, 5s));
  ASSERT_EQ(5u, results->size());
  for (MMRESULT result : *results)
    EXPECT_EQ(MMRESULT(MMSYSERR_HANDLEBUSY), result);
}

// Nothing to record from: no device, open fails cleanly, nothing printed.
TEST(LayerNoDevice, NoneCountedAndOpenFails) {
  NoSoundDevice none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, waveInGetNumDevs());
  HWAVEIN h = reinterpret_cast<HWAVEIN>(0x1);
  const WAVEFORMATEX f = Recorder::pcm_format(44100, 1, 16);
  EXPECT_EQ(MMRESULT(MMSYSERR_NODRIVER),
            waveInOpen(
                &h, WAVE_MAPPER, &f,
                reinterpret_cast<DWORD_PTR>(+[](HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}),
                0, CALLBACK_FUNCTION));
  EXPECT_EQ(reinterpret_cast<HWAVEIN>(0x1), h) << "the handle was written on failure";
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(LayerNoDevice, ServerStartedLaterIsSeen) {
  if (!PulseServer::installed())
    GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
  PulseServer server;
  ASSERT_TRUE(server.start()) << server.error();
  server.stop();
  EXPECT_EQ(0u, waveInGetNumDevs()) << "a dead server is nothing to record from";
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(1u, waveInGetNumDevs());
}

// Bad open arguments are refused before anything is opened (no device here, so a check made
// after opening would answer MMSYSERR_NODRIVER instead).
struct OpenCase {
  const char *what;
  WORD tag, channels, bits, align;
  DWORD rate, flags;
  bool callback;
  UINT device;
  MMRESULT expected;
};

class LayerOpenRefusals : public ::testing::TestWithParam<OpenCase> {};

TEST_P(LayerOpenRefusals, RefusedBeforeOpening) {
  NoSoundDevice none;
  const OpenCase c = GetParam();
  WAVEFORMATEX f = Recorder::pcm_format(c.rate, c.channels, c.bits);
  f.wFormatTag = c.tag;
  f.nBlockAlign = c.align;
  HWAVEIN h = nullptr;
  auto cb = +[](HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
  EXPECT_EQ(c.expected, waveInOpen(&h, c.device, &f,
                                   c.callback ? reinterpret_cast<DWORD_PTR>(cb) : 0, 0, c.flags))
      << c.what;
  EXPECT_EQ(nullptr, h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayerOpenRefusals,
    ::testing::Values(OpenCase{"width 0", 1, 1, 0, 0, 44100, CALLBACK_FUNCTION, true, WAVE_MAPPER,
                               WAVERR_BADFORMAT},
                      OpenCase{"width 24", 1, 1, 24, 3, 44100, CALLBACK_FUNCTION, true, WAVE_MAPPER,
                               WAVERR_BADFORMAT},
                      OpenCase{"align 0", 1, 1, 16, 0, 44100, CALLBACK_FUNCTION, true, WAVE_MAPPER,
                               WAVERR_BADFORMAT},
                      OpenCase{"align wrong", 1, 2, 16, 2, 44100, CALLBACK_FUNCTION, true,
                               WAVE_MAPPER, WAVERR_BADFORMAT},
                      OpenCase{"0 channels", 1, 0, 16, 0, 44100, CALLBACK_FUNCTION, true,
                               WAVE_MAPPER, WAVERR_BADFORMAT},
                      OpenCase{"too many channels", 1, 64, 16, 128, 44100, CALLBACK_FUNCTION, true,
                               WAVE_MAPPER, WAVERR_BADFORMAT},
                      OpenCase{"rate 0", 1, 1, 16, 2, 0, CALLBACK_FUNCTION, true, WAVE_MAPPER,
                               WAVERR_BADFORMAT},
                      OpenCase{"not PCM", 3, 1, 16, 2, 44100, CALLBACK_FUNCTION, true, WAVE_MAPPER,
                               WAVERR_BADFORMAT},
                      OpenCase{"no callback flag", 1, 1, 16, 2, 44100, CALLBACK_NULL, true,
                               WAVE_MAPPER, MMSYSERR_INVALFLAG},
                      OpenCase{"null callback", 1, 1, 16, 2, 44100, CALLBACK_FUNCTION, false,
                               WAVE_MAPPER, MMSYSERR_INVALPARAM},
                      OpenCase{"device 7", 1, 1, 16, 2, 44100, CALLBACK_FUNCTION, true, 7,
                               MMSYSERR_BADDEVICEID}));

TEST(LayerArguments, NullPointersRefused) {
  const WAVEFORMATEX f = Recorder::pcm_format(44100, 1, 16);
  HWAVEIN h = nullptr;
  auto cb = +[](HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
  EXPECT_EQ(
      MMRESULT(MMSYSERR_INVALPARAM),
      waveInOpen(nullptr, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(cb), 0, CALLBACK_FUNCTION));
  EXPECT_EQ(
      MMRESULT(MMSYSERR_INVALPARAM),
      waveInOpen(&h, WAVE_MAPPER, nullptr, reinterpret_cast<DWORD_PTR>(cb), 0, CALLBACK_FUNCTION));
}

// Unknown handles (null, made up, closed) are refused by every call, nothing dereferenced.
TEST(LayerArguments, UnknownHandlesRefused) {
  WAVEHDR header;
  std::memset(&header, 0, sizeof header);
  for (HWAVEIN h : {static_cast<HWAVEIN>(nullptr), reinterpret_cast<HWAVEIN>(0xdead)}) {
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInPrepareHeader(h, &header, sizeof header));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInUnprepareHeader(h, &header, sizeof header));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInAddBuffer(h, &header, sizeof header));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInStart(h));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInStop(h));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInReset(h));
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), waveInClose(h));
  }
}

// Header misuse on an open device.
TEST_F(Layer, HeaderMisuseRefused) {
  serve();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 2, 16)));
  std::vector<uint8_t> area(512);
  WAVEHDR h;
  std::memset(&h, 0, sizeof h);
  h.lpData = reinterpret_cast<LPSTR>(area.data());
  h.dwBufferLength = 512;
  EXPECT_EQ(MMRESULT(WAVERR_UNPREPARED), waveInAddBuffer(rec.handle, &h, sizeof h));
  EXPECT_EQ(MMRESULT(MMSYSERR_INVALPARAM), waveInPrepareHeader(rec.handle, &h, sizeof h - 1));
  EXPECT_EQ(MMRESULT(MMSYSERR_INVALPARAM), waveInPrepareHeader(rec.handle, nullptr, sizeof h));
  WAVEHDR tiny = h;
  tiny.dwBufferLength = 3; // less than one stereo 16-bit frame: could never be filled
  EXPECT_EQ(MMRESULT(MMSYSERR_INVALPARAM), waveInPrepareHeader(rec.handle, &tiny, sizeof h));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(rec.handle, &h, sizeof h));
  EXPECT_TRUE(h.dwFlags & WHDR_PREPARED);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(rec.handle, &h, sizeof h));
  EXPECT_EQ(MMRESULT(MMSYSERR_INVALPARAM), waveInAddBuffer(rec.handle, &h, sizeof h))
      << "a buffer queued twice";
  EXPECT_EQ(MMRESULT(WAVERR_STILLPLAYING), waveInUnprepareHeader(rec.handle, &h, sizeof h));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  EXPECT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(rec.handle, &h, sizeof h));
  EXPECT_FALSE(h.dwFlags & WHDR_PREPARED);
}

TEST(LayerHeap, AllocZeroesAndFrees) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(nullptr, heap);
  EXPECT_EQ(heap, GetProcessHeap());
  auto *block = static_cast<uint8_t *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 4096; ++i)
    ASSERT_EQ(0, block[i]);
  EXPECT_TRUE(HeapFree(heap, 0, block));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_EQ(nullptr, HeapAlloc(nullptr, HEAP_ZERO_MEMORY, 16)) << "a null heap";
}
