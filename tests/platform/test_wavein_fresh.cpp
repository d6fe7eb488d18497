// Fresh sound through the server's own protocol and through ALSA, on the private server
// SONVEL_TEST_SERVER names: after a start, a move back to a source (the server's protocol
// only: ALSA's plugin does not tell of a move) and a connection made again, the first buffer
// holds sound captured from then on, even from a pipe source whose writer ran ahead of it
// while nobody read it; and a program that holds its callback longer than the layer can keep
// loses the oldest sound in one clean gap, with the present after it.
//
// Every frame carries its own number (and which writer wrote it), so that each frame's
// capture time is known from its writer's clock.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "recorder.h"
#include "sound_server.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::ChosenBackend;
using sonvel_test::Feeder;
using sonvel_test::Recorder;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned rate = 44100;
// The first buffer after a start, a move or a reconnection holds nothing captured earlier
// than this before it: the server's latency and a period, with room for a loaded machine.
constexpr int64_t fresh_bound_ms = 40;
// What the layer keeps of a late program's sound.
constexpr int64_t ring_ms = 500;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Stereo 16-bit frames that number themselves: frame k of writer `tag` is (k mod 65536,
// tag << 12 | k >> 16).  Never silence.
Feeder::Generator numbered(unsigned tag) {
  return [tag](uint64_t first, unsigned frames, uint8_t *out) {
    for (unsigned i = 0; i < frames; ++i) {
      const uint64_t k = first + i;
      const uint16_t lo = uint16_t(k), hi = uint16_t(tag << 12 | ((k >> 16) & 0xfff));
      out[4 * i] = uint8_t(lo);
      out[4 * i + 1] = uint8_t(lo >> 8);
      out[4 * i + 2] = uint8_t(hi);
      out[4 * i + 3] = uint8_t(hi >> 8);
    }
  };
}

struct Frame {
  unsigned tag; // 0: silence
  uint64_t k;
};

std::vector<Frame> frames_of(const std::vector<uint8_t> &bytes) {
  std::vector<Frame> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const unsigned lo = bytes[i] | bytes[i + 1] << 8, hi = bytes[i + 2] | bytes[i + 3] << 8;
    out.push_back(Frame{hi >> 12, uint64_t(hi & 0xfff) << 16 | lo});
  }
  return out;
}

// When writer `feeder` captured frame k (monotonic ns).
int64_t captured_ns(const Feeder &feeder, uint64_t k) {
  return feeder.clock_start_ns() + int64_t(k * 1000000000ull / rate);
}

// The breaks in the frames of `tag` from index `from` on (silence skipped): where the number
// does not go on by one.  `stray` counts runs shorter than a period between two breaks:
// single frames left inside a gap.
struct Breaks {
  size_t count = 0, stray = 0;
  long first = -1; // index of the frame after the first break
  std::string where;
};

Breaks breaks_of(const std::vector<Frame> &frames, size_t from, unsigned tag) {
  Breaks b;
  long last = -1, run_start = -1;
  for (size_t i = from; i < frames.size(); ++i) {
    if (frames[i].tag != tag) continue;
    if (last >= 0 && frames[i].k != frames[size_t(last)].k + 1) {
      if (b.count > 0 && i - size_t(run_start) < 64) ++b.stray;
      if (b.count++ == 0) b.first = long(i);
      if (b.count < 12)
        b.where += " " + std::to_string(frames[size_t(last)].k) + "->" +
                   std::to_string(frames[i].k);
      run_start = long(i);
    }
    if (run_start < 0) run_start = long(i);
    last = long(i);
  }
  return b;
}

// The index of the first frame of `tag` at or after `from`, or -1.
long first_of(const std::vector<Frame> &frames, size_t from, unsigned tag) {
  for (size_t i = from; i < frames.size(); ++i)
    if (frames[i].tag == tag) return long(i);
  return -1;
}

// Runs a command of the server's own tools against `server`.
void pactl(const SoundServer &server, const std::string &args) {
  std::string command;
  for (const std::string &entry : server.client_environment())
    command += entry + " ";
  command += "pactl " + args + " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(command.c_str())) << command;
}

enum class Event { start, restart, switch_back, reconnect };

struct FreshCase {
  const char *name;
  const char *backend; // SONVEL_BACKEND's value
  Event event;
  unsigned ahead_ms; // how far the writer ran ahead of its reader
};

void PrintTo(const FreshCase &c, std::ostream *os) { *os << c.name; }

// The private server, stereo, with a second pipe source beside its own; recording buffers
// of 512 frames go round through the recorder.
class Fresh : public ::testing::Test {
protected:
  virtual const char *backend() const = 0;
  void SetUp() override {
    const std::string missing = SoundServer::missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    chosen = std::make_unique<ChosenBackend>(backend());
    dog = std::make_unique<Watchdog>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), 90s);
    options.channels = 2;
    ASSERT_TRUE(server.start(options)) << server.error();
    second_fifo = server.dir() + "/second.fifo";
    ASSERT_NO_FATAL_FAILURE(pactl(server, "load-module module-pipe-source source_name=second "
                                          "file=" + second_fifo +
                                              " format=s16le rate=44100 channels=2"));
    a = std::make_unique<Feeder>(server, numbered(1));
  }
  void TearDown() override {
    sonvel_test::close_left_open(rec);
    for (auto *f : {&a, &b, &c})
      if (*f) (*f)->stop();
  }

  void open_and_queue() {
    ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(rate, 2, 16)));
    rec.add_buffers(4, 2048);
    rec.circulate();
  }
  // Waits for `more` buffers after those recorded so far.
  void record_more(size_t more) {
    ASSERT_TRUE(rec.wait_data(rec.data_messages() + more, 20s)) << "recording stopped";
  }
  std::vector<Frame> recorded() { return frames_of(sonvel_test::joined_data(rec.messages_copy())); }

  // Frame `i` was captured no earlier than `fresh_bound_ms` before `event_ns`.
  void expect_fresh(const std::vector<Frame> &frames, long i, const Feeder &writer,
                    int64_t event_ns, const char *what) {
    ASSERT_GE(i, 0) << what << ": nothing from that writer recorded";
    const double age_ms = double(event_ns - captured_ns(writer, frames[size_t(i)].k)) / 1e6;
    std::printf("%s: first frame captured %.1f ms before the event\n", what, age_ms);
    EXPECT_LE(age_ms, double(fresh_bound_ms)) << what << ": old sound first";
  }
  // From `from` on, the first frame of `tag` is fresh and the frames of `tag` go on unbroken.
  void expect_fresh_then_unbroken(const std::vector<Frame> &frames, size_t from, unsigned tag,
                                  const Feeder &writer, int64_t event_ns, const char *what) {
    const long first = first_of(frames, from, tag);
    ASSERT_NO_FATAL_FAILURE(expect_fresh(frames, first, writer, event_ns, what));
    const Breaks br = breaks_of(frames, size_t(first), tag);
    EXPECT_EQ(0u, br.count) << what << ": breaks:" << br.where;
  }

  std::unique_ptr<Watchdog> dog;
  std::unique_ptr<ChosenBackend> chosen;
  SoundServer::Options options;
  SoundServer server;
  std::string second_fifo;
  std::unique_ptr<Feeder> a, b, c; // pipesrc's writer, second's, pipesrc's after a restart
  Recorder rec;
};

class FreshAfter : public Fresh, public ::testing::WithParamInterface<FreshCase> {
  const char *backend() const override { return GetParam().backend; }
};

} // namespace

TEST_P(FreshAfter, FirstBufferHoldsSoundFromThenOnAndTheRestFollows) {
  if (server.kind() == sonvel_test::ServerKind::pipewire)
    GTEST_SKIP() << "PipeWire's pipe source reads its FIFO at the graph's pace and reports no "
                    "latency: a writer ahead stays that far ahead, and no client can tell";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Slowed, this process's writer and the layer's thread bring a backlog with pauses longer
  // than the layer waits for a burst to end (seen under both sanitizers: the first frame
  // 80-340 ms old now and then).
  GTEST_SKIP() << "under a sanitizer a writer's lead does not always come as one burst";
#endif
  const FreshCase t = GetParam();
  b = std::make_unique<Feeder>(second_fifo, options, numbered(2));
  ASSERT_NO_FATAL_FAILURE(open_and_queue());
  switch (t.event) {
  case Event::start: {
    // Nobody reads the source while the device waits for its start: the writer runs ahead.
    a->start(64, t.ahead_ms);
    std::this_thread::sleep_for(200ms);
    const int64_t event = now_ns();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_NO_FATAL_FAILURE(record_more(80));
    expect_fresh_then_unbroken(recorded(), 0, 1, *a, event, "the start");
    break;
  }
  case Event::restart: {
    // Stopped, the stream is not read: the writer runs ahead again.
    a->start();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_NO_FATAL_FAILURE(record_more(20));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(t.ahead_ms));
    const size_t before = recorded().size();
    const int64_t event = now_ns();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_NO_FATAL_FAILURE(record_more(80));
    expect_fresh_then_unbroken(recorded(), before, 1, *a, event, "the start again");
    break;
  }
  case Event::switch_back: {
    a->start();
    b->start();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_NO_FATAL_FAILURE(record_more(20));
    const int64_t away = now_ns();
    ASSERT_NO_FATAL_FAILURE(pactl(server, "set-default-source second"));
    std::this_thread::sleep_for(std::chrono::milliseconds(t.ahead_ms));
    const int64_t back = now_ns();
    ASSERT_NO_FATAL_FAILURE(pactl(server, "set-default-source pipesrc"));
    ASSERT_NO_FATAL_FAILURE(record_more(80));
    const std::vector<Frame> frames = recorded();
    const long on_second = first_of(frames, 0, 2);
    ASSERT_GE(on_second, 0) << "nothing of the second source recorded";
    // The first frame of pipesrc after the second source's.
    long last_second = -1;
    for (size_t i = size_t(on_second); i < frames.size(); ++i)
      if (frames[i].tag == 2) last_second = long(i);
    if (std::string(t.backend) == "alsa") {
      // Through ALSA the move is not told: what the source piled up comes first, as a
      // stalled server's would, kept up to the ring, and unbroken after that.
      const long back_first = first_of(frames, size_t(last_second), 1);
      ASSERT_GE(back_first, 0) << "nothing recorded after the move back";
      const double age_ms = double(back - captured_ns(*a, frames[size_t(back_first)].k)) / 1e6;
      std::printf("the move back, through ALSA: first frame captured %.1f ms before it\n",
                  age_ms);
      EXPECT_LE(age_ms, double(ring_ms + fresh_bound_ms)) << "more kept than the ring";
      const Breaks br = breaks_of(frames, size_t(back_first), 1);
      EXPECT_EQ(0u, br.count) << "the move back: breaks:" << br.where;
      break;
    }
    ASSERT_NO_FATAL_FAILURE(expect_fresh(frames, on_second, *b, away, "the move away"));
    expect_fresh_then_unbroken(frames, size_t(last_second), 1, *a, back, "the move back");
    break;
  }
  case Event::reconnect: {
    a->start();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    ASSERT_NO_FATAL_FAILURE(record_more(20));
    server.kill_hard();
    a->stop();
    ASSERT_TRUE(server.restart()) << server.error();
    // A new writer on the new server's pipe, ahead of the connection made again.
    c = std::make_unique<Feeder>(server, numbered(3));
    const int64_t event = now_ns();
    c->start(64, t.ahead_ms);
    ASSERT_NO_FATAL_FAILURE(record_more(120));
    expect_fresh_then_unbroken(recorded(), 0, 3, *c, event, "the reconnection");
    break;
  }
  }
  waveInStop(rec.handle);
}

INSTANTIATE_TEST_SUITE_P(
    WriterAhead, FreshAfter,
    ::testing::Values(FreshCase{"start_1200ms", "pulse", Event::start, 1200},
                      FreshCase{"start_2500ms", "pulse", Event::start, 2500},
                      FreshCase{"restart_1200ms", "pulse", Event::restart, 1200},
                      FreshCase{"restart_2500ms", "pulse", Event::restart, 2500},
                      FreshCase{"switch_back_1200ms", "pulse", Event::switch_back, 1200},
                      FreshCase{"switch_back_2500ms", "pulse", Event::switch_back, 2500},
                      FreshCase{"reconnect_1200ms", "pulse", Event::reconnect, 1200},
                      FreshCase{"reconnect_2500ms", "pulse", Event::reconnect, 2500},
                      FreshCase{"alsa_start_1200ms", "alsa", Event::start, 1200},
                      FreshCase{"alsa_restart_2500ms", "alsa", Event::restart, 2500},
                      FreshCase{"alsa_switch_back_1200ms", "alsa", Event::switch_back, 1200},
                      FreshCase{"alsa_reconnect_2500ms", "alsa", Event::reconnect, 2500}),
    [](const ::testing::TestParamInfo<FreshCase> &info) { return std::string(info.param.name); });

namespace {

struct HoldCase {
  const char *name;
  const char *backend; // SONVEL_BACKEND's value
  unsigned hold_ms; // how long one callback keeps the layer's thread
  size_t gaps;      // breaks expected in the recording
};

void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class LateProgram : public Fresh, public ::testing::WithParamInterface<HoldCase> {
protected:
  const char *backend() const override { return GetParam().backend; }
  // The callback's, which runs until the recorder is closed after the test.
  std::atomic<int> count{0};
  std::atomic<int64_t> returned{0}; // when the held callback returned
};

} // namespace

// Within the ring nothing is lost; past it the oldest goes in one gap with no frame left
// inside it, and what follows is the present.
TEST_P(LateProgram, LosesTheOldestInOneCleanGap) {
  const HoldCase t = GetParam();
  if (std::string(t.backend) == "pipewire" && server.kind() != sonvel_test::ServerKind::pipewire)
    GTEST_SKIP() << "PipeWire's own protocol needs the PipeWire server";
  a->start();
  rec.inside = [this, hold = std::chrono::milliseconds(t.hold_ms)](const sonvel_test::Message &m) {
    if (m.message != WIM_DATA || ++count != 40) return;
    std::this_thread::sleep_for(hold);
    returned = now_ns();
  };
  ASSERT_NO_FATAL_FAILURE(open_and_queue());
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  ASSERT_NO_FATAL_FAILURE(record_more(40 + 150));
  waveInStop(rec.handle);
  const std::vector<Frame> frames = recorded();
  const Breaks br = breaks_of(frames, 0, 1);
  std::printf("%s: %zu breaks, %zu stray runs:%s\n", t.name, br.count, br.stray,
              br.where.c_str());
  EXPECT_EQ(t.gaps, br.count) << "breaks:" << br.where;
  EXPECT_EQ(0u, br.stray) << "frames left inside the gap:" << br.where;
  if (t.gaps == 0 || br.first < 0) return;
  // After the gap: no older than the ring before the callback returned.
  const double age_ms =
      double(returned - captured_ns(*a, frames[size_t(br.first)].k)) / 1e6;
  std::printf("%s: after the gap, sound from %.1f ms before the return\n", t.name, age_ms);
  EXPECT_LE(age_ms, double(ring_ms + fresh_bound_ms)) << "old sound after the gap";
}

INSTANTIATE_TEST_SUITE_P(
    Holds, LateProgram,
    ::testing::Values(HoldCase{"within_the_ring_300ms", "pulse", 300, 0},
                      HoldCase{"past_the_ring_1200ms", "pulse", 1200, 1},
                      HoldCase{"past_the_ring_2500ms", "pulse", 2500, 1},
                      HoldCase{"alsa_within_the_ring_300ms", "alsa", 300, 0},
                      HoldCase{"alsa_past_the_ring_1200ms", "alsa", 1200, 1},
                      HoldCase{"alsa_past_the_ring_2500ms", "alsa", 2500, 1},
                      HoldCase{"pipewire_within_the_ring_300ms", "pipewire", 300, 0},
                      HoldCase{"pipewire_past_the_ring_1200ms", "pipewire", 1200, 1},
                      HoldCase{"pipewire_past_the_ring_2500ms", "pipewire", 2500, 1}),
    [](const ::testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });
