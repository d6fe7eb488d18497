// The continuity soak: records a counting ramp from a private sound server through the public
// calls for a given time and reports how many frames were received, lost, duplicated, out of
// order or corrupt.  Exits 0 only when every frame written arrived once, in order.
//
//   sonvel_soak [--rate HZ] [--channels 1|2] [--format s16le|u8] [--samples N]
//               [--seconds S] [--hog] [--hog-workers N] [--sleepy]
//   sonvel_soak --check-counter
//
// --hog loads every core with Debian's stress-ng for the whole run (bounded by its own
// timeout); --sleepy makes the callback sleep 50 ms on every hundredth buffer.
// --check-counter runs the frame counter on made-up streams with known faults instead.
//
// How the count is exact: recording starts before the feeder writes its first frame, so the
// stream begins at frame 0.  When the time is up the feeder goes on writing, but a filler
// that is no part of the ramp, so the last ramp frames are pushed through (the device hands
// over a partial period only when more data arrives); the soak waits until the last ramp
// frame has arrived, then closes.  Every ramp frame is thus either received or counted lost,
// and a loss of a whole ramp period (256 frames for the 8-bit ramp) still shows as frames
// missing at the end.
//
// The server is the one SONVEL_TEST_SERVER picks.  PipeWire's source is clocked: it delivers
// silence before the first frame written, and inserts a run of silence when the feeder comes
// late, after which the ramp goes on.  Those silent frames are counted apart; they are no
// fault of the recording and never hide a lost frame.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "sound_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  sonvel_test::ServerOptions server;
  unsigned samples = 256;
  double seconds = 60;
  bool hog = false;
  unsigned hog_workers = 0; // 0: one per core
  bool sleepy = false;
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr,
               "sonvel_soak: %s\nusage: sonvel_soak [--rate HZ] [--channels 1|2] "
               "[--format s16le|u8] [--samples N] [--seconds S] [--hog] [--hog-workers N] "
               "[--sleepy]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--rate")
      o.server.rate = unsigned(std::stoul(value()));
    else if (arg == "--channels")
      o.server.channels = unsigned(std::stoul(value()));
    else if (arg == "--format")
      o.server.format = value();
    else if (arg == "--samples")
      o.samples = unsigned(std::stoul(value()));
    else if (arg == "--seconds")
      o.seconds = std::stod(value());
    else if (arg == "--hog")
      o.hog = true;
    else if (arg == "--hog-workers")
      o.hog = true, o.hog_workers = unsigned(std::stoul(value()));
    else if (arg == "--sleepy")
      o.sleepy = true;
    else
      usage(("unknown option " + arg).c_str());
  }
  if (o.server.format != "s16le" && o.server.format != "u8") usage("format must be s16le or u8");
  if (o.server.channels != 1 && o.server.channels != 2) usage("channels must be 1 or 2");
  if (o.samples == 0 || o.samples > 65535) usage("samples must be 1..65535");
  if (!(o.seconds > 0)) usage("seconds must be positive");
  return o;
}

// The ramp as the harness's feeder writes it, read back frame by frame.
struct Ramp {
  bool eight_bit;
  unsigned channels;
  // Frames before the values repeat.
  uint64_t period() const { return eight_bit ? 256 : 65536 / channels; }
  unsigned frame_bytes() const { return (eight_bit ? 1 : 2) * channels; }
  // The frame number (modulo the period) a frame carries, or -1 when its channels do not
  // belong to one ramp frame.
  int64_t value(const uint8_t *frame) const {
    if (eight_bit) {
      for (unsigned c = 1; c < channels; ++c)
        if (frame[c] != frame[0]) return -1;
      return frame[0];
    }
    auto sample = [frame](unsigned c) {
      return unsigned(frame[2 * c]) | unsigned(frame[2 * c + 1]) << 8;
    };
    const unsigned first = sample(0);
    if (first % channels != 0) return -1;
    for (unsigned c = 1; c < channels; ++c)
      if (sample(c) != ((first + c) & 0xffff)) return -1;
    return first / channels;
  }
};

// Filler written after the ramp: every channel at the most negative 16-bit value (or 0 for
// 8-bit).  In stereo it is no ramp frame at all; in mono it may match the ramp once, and the
// next filler frame then counts as a duplicate, so a short count is never hidden.
void filler(const Ramp &ramp, unsigned frames, uint8_t *out) {
  std::memset(out, 0, size_t(frames) * ramp.frame_bytes());
  if (!ramp.eight_bit)
    for (unsigned i = 0; i < frames * ramp.channels; ++i)
      out[2 * i + 1] = 0x80;
}

// Tallies of the stream, kept by the callback.  Written only on the device's callback
// thread; the main thread reads the plain fields only after close has returned.
struct Tally {
  Ramp ramp{false, 1};
  bool sleepy = false;
  bool clocked = false; // the server delivers silence when it has nothing (PipeWire)
  std::atomic<uint64_t> ramp_end{UINT64_MAX}; // frames of ramp written, once known
  std::atomic<int64_t> highest{-1};           // highest frame number received
  std::atomic<bool> done{false};              // the last ramp frame has arrived

  uint64_t received = 0, duplicated = 0, out_of_order = 0, corrupt = 0, buffers = 0;
  uint64_t partial_frames = 0; // bytes left over that did not make a whole frame
  uint64_t gaps_lost = 0;      // frames skipped over by a jump forward
  uint64_t leading_silence = 0, inserted_silence = 0; // a clocked server's own silence
  bool begun = false;          // the first ramp frame has come
  std::vector<int64_t> seen;   // seen[n % size] == n once frame n has arrived
  Clock::time_point last_call{};
  double longest_gap_ms = 0;
  std::vector<uint8_t> carry; // a frame split across two buffers
  std::vector<uint8_t> filler_frame;
  bool filler_pending = false, filler_reached = false;

  // Once the ramp's end is known, two filler frames in a row end the ramp (the ramp never
  // repeats a frame; a single frame like the filler is a ramp frame and is counted).
  void frame(const uint8_t *bytes) {
    if (filler_reached) return;
    if (clocked && !begun) {
      if (is_silence(bytes)) {
        ++leading_silence;
        return;
      }
      begun = true;
      // Mono 16-bit ramp frame 0 looks like silence: the frame before frame 1 was it.
      if (leading_silence && ramp.value(bytes) == 1 && ramp.value(silence_frame.data()) == 0) {
        --leading_silence;
        count(silence_frame.data());
      }
    } else if (clocked && is_silence(bytes) &&
               ramp.value(bytes) != (highest.load(std::memory_order_relaxed) + 1) %
                                        int64_t(ramp.period())) {
      ++inserted_silence;
      return;
    }
    const int64_t top = highest.load(std::memory_order_relaxed);
    if (top >= 0 && uint64_t(top) + 1 >= ramp_end.load(std::memory_order_acquire)) {
      // Past the last ramp frame only filler may come; anything else is a copy of ramp
      // frames (a whole period of the 8-bit ramp repeated looks in order until here).
      done.store(true, std::memory_order_release);
      if (is_filler(bytes)) {
        filler_reached = filler_pending;
        filler_pending = true;
        return;
      }
      duplicated += filler_pending ? 2 : 1;
      filler_pending = false;
      return;
    }
    if (ramp_end.load(std::memory_order_acquire) != UINT64_MAX) {
      if (is_filler(bytes)) {
        if (filler_pending) {
          filler_reached = true;
          done.store(true, std::memory_order_release);
          return;
        }
        filler_pending = true;
        return;
      }
      if (filler_pending) {
        filler_pending = false;
        count(filler_frame.data());
      }
    }
    count(bytes);
  }

  bool is_silence(const uint8_t *bytes) {
    if (silence_frame.empty()) silence_frame.assign(ramp.frame_bytes(), ramp.eight_bit ? 0x80 : 0);
    return std::memcmp(bytes, silence_frame.data(), silence_frame.size()) == 0;
  }
  std::vector<uint8_t> silence_frame;

  bool is_filler(const uint8_t *bytes) {
    if (filler_frame.empty()) {
      filler_frame.resize(ramp.frame_bytes());
      filler(ramp, 1, filler_frame.data());
    }
    return std::memcmp(bytes, filler_frame.data(), filler_frame.size()) == 0;
  }

  void count(const uint8_t *bytes) {
    const int64_t top = highest.load(std::memory_order_relaxed);
    const int64_t v = ramp.value(bytes);
    if (v < 0) {
      ++corrupt;
      return;
    }
    // Unwrap to the frame number nearest to the next one expected.
    const int64_t p = int64_t(ramp.period());
    const int64_t next = top + 1;
    int64_t delta = (v - next) % p;
    if (delta < 0) delta += p;
    if (delta >= p / 2) delta -= p;
    const int64_t n = next + delta;
    if (n < 0) {
      ++corrupt;
      return;
    }
    int64_t &slot = seen[size_t(n) % seen.size()];
    if (n <= top) {
      // Behind the stream: a copy of a frame already counted, or one that comes late.
      if (slot == n) {
        ++duplicated;
      } else {
        ++out_of_order;
        ++received;
        if (gaps_lost) --gaps_lost;
        slot = n;
      }
      return;
    }
    gaps_lost += uint64_t(n - next);
    ++received;
    slot = n;
    highest.store(n, std::memory_order_release);
    if (uint64_t(n) + 1 >= ramp_end.load(std::memory_order_acquire)) done.store(true);
  }

  // Frames skipped over, plus ramp frames never reached by the end.
  uint64_t lost() const {
    const uint64_t end = ramp_end.load();
    const int64_t top = highest.load();
    const uint64_t tail =
        (end != UINT64_MAX && top + 1 < int64_t(end)) ? end - uint64_t(top + 1) : 0;
    return gaps_lost + tail;
  }

  void buffer(const uint8_t *stream, int len) {
    const Clock::time_point now = Clock::now();
    if (buffers > 0)
      longest_gap_ms = std::max(longest_gap_ms,
                                std::chrono::duration<double, std::milli>(now - last_call).count());
    last_call = now;
    ++buffers;
    const unsigned fb = ramp.frame_bytes();
    int at = 0;
    if (!carry.empty()) {
      while (carry.size() < fb && at < len)
        carry.push_back(stream[at++]);
      if (carry.size() == fb) {
        frame(carry.data());
        carry.clear();
      }
    }
    for (; at + int(fb) <= len; at += int(fb))
      frame(stream + at);
    for (; at < len; ++at)
      carry.push_back(stream[at]);
    partial_frames = carry.size();
  }
};

Tally tally;

// Checks the tally itself on made-up streams with known faults, so that a clean soak means
// something.  Returns the number of cases that went wrong.
int check_counter() {
  struct Case {
    const char *name;
    const char *format;
    unsigned channels;
    // Frame numbers in the order delivered, from the ramp of `frames` frames.
    std::function<std::vector<int64_t>(int64_t frames, int64_t period)> order;
    bool corrupt_one; // damage the second channel of one frame
    uint64_t lost, duplicated, out_of_order, corrupt;
    bool clocked = false;     // read as from a clocked server; frame number -1 is silence
    uint64_t silence = 0;     // silent frames expected to be counted apart
  };
  auto plain = [](int64_t n, int64_t) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < n; ++i)
      v.push_back(i);
    return v;
  };
  auto without = [plain](int64_t from, int64_t count) {
    return [=](int64_t n, int64_t period) {
      std::vector<int64_t> v = plain(n, period), out;
      const int64_t c = count < 0 ? period : count;
      for (int64_t i : v)
        if (i < from || i >= from + c) out.push_back(i);
      return out;
    };
  };
  auto repeated = [plain](int64_t from, int64_t count) {
    return [=](int64_t n, int64_t period) {
      std::vector<int64_t> v = plain(n, period), out;
      for (int64_t i : v) {
        out.push_back(i);
        if (i == from + count - 1)
          for (int64_t j = from; j < from + count; ++j)
            out.push_back(j);
      }
      return out;
    };
  };
  auto swapped = [plain](int64_t from, int64_t count) {
    return [=](int64_t n, int64_t period) {
      std::vector<int64_t> v = plain(n, period);
      std::rotate(v.begin() + from, v.begin() + from + count, v.begin() + from + 2 * count);
      return v;
    };
  };
  // `before` silent frames first, then the ramp with `count` silent frames in place of (when
  // `replace`) or besides the frames from `at` on.
  auto silenced = [plain](int64_t before, int64_t at, int64_t count, bool replace) {
    return [=](int64_t n, int64_t period) {
      std::vector<int64_t> v(size_t(before), -1);
      for (int64_t i : plain(n, period)) {
        if (i == at) v.insert(v.end(), size_t(count), -1);
        if (!replace || i < at || i >= at + count) v.push_back(i);
      }
      return v;
    };
  };
  auto truncated = [plain](int64_t count) {
    return [=](int64_t n, int64_t period) {
      std::vector<int64_t> v = plain(n, period);
      v.resize(size_t(n - count));
      return v;
    };
  };
  const std::vector<Case> cases = {
      {"clean", "s16le", 1, plain, false, 0, 0, 0, 0},
      {"clean", "s16le", 2, plain, false, 0, 0, 0, 0},
      {"clean", "u8", 1, plain, false, 0, 0, 0, 0},
      {"10 frames dropped", "s16le", 1, without(1000, 10), false, 10, 0, 0, 0},
      {"10 frames dropped", "s16le", 2, without(1000, 10), false, 10, 0, 0, 0},
      {"10 frames dropped", "u8", 1, without(1000, 10), false, 10, 0, 0, 0},
      {"a whole ramp period dropped", "s16le", 2, without(1000, -1), false, 32768, 0, 0, 0},
      {"a whole ramp period dropped", "u8", 1, without(1000, -1), false, 256, 0, 0, 0},
      {"100 frames twice", "s16le", 1, repeated(2000, 100), false, 0, 100, 0, 0},
      {"100 frames twice", "u8", 1, repeated(2000, 100), false, 0, 100, 0, 0},
      {"a whole ramp period twice", "u8", 1, repeated(2000, 256), false, 0, 256, 0, 0},
      {"two stretches swapped", "s16le", 1, swapped(3000, 100), false, 0, 0, 100, 0},
      // The 8-bit ramp repeats every 256 frames: faults longer than 128 frames still fail the
      // soak there, but are not told apart.
      {"two stretches swapped", "u8", 1, swapped(3000, 40), false, 0, 0, 40, 0},
      {"the last 50 frames missing", "s16le", 1, truncated(50), false, 50, 0, 0, 0},
      {"the last 50 frames missing", "u8", 1, truncated(50), false, 50, 0, 0, 0},
      // The damaged frame never arrived whole: counted corrupt and lost.
      {"one frame damaged", "s16le", 2, plain, true, 1, 0, 0, 1},
      // A clocked server's silence before the ramp and inside it is no fault; frames it
      // stands in for are still lost.
      {"silence before, 256 silent frames inserted", "s16le", 1, silenced(700, 3000, 256, false),
       false, 0, 0, 0, 0, true, 956},
      {"silence before, 256 silent frames inserted", "s16le", 2, silenced(700, 3000, 256, false),
       false, 0, 0, 0, 0, true, 956},
      {"silence before, 256 silent frames inserted", "u8", 1, silenced(700, 3000, 256, false),
       false, 0, 0, 0, 0, true, 956},
      {"10 frames lost under silence", "s16le", 1, silenced(0, 3000, 10, true), false, 10, 0, 0, 0,
       true, 10},
      {"10 frames lost under silence", "u8", 1, silenced(0, 3000, 10, true), false, 10, 0, 0, 0,
       true, 10},
  };
  int failures = 0;
  for (const Case &c : cases) {
    sonvel_test::PulseServer::Options shape;
    shape.channels = c.channels;
    shape.format = c.format;
    Tally t;
    t.ramp = Ramp{shape.format == "u8", shape.channels};
    t.clocked = c.clocked;
    t.seen.assign(size_t(1) << 20, -1);
    const int64_t period = int64_t(t.ramp.period());
    const int64_t frames = 2 * period + 5000;
    t.ramp_end = uint64_t(frames);
    const unsigned fb = t.ramp.frame_bytes();
    const sonvel_test::Feeder::Generator ramp = sonvel_test::Feeder::ramp(shape);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> one(fb);
    for (int64_t n : c.order(frames, period)) {
      if (n < 0) {
        std::memset(one.data(), t.ramp.eight_bit ? 0x80 : 0, fb);
        stream.insert(stream.end(), one.begin(), one.end());
        continue;
      }
      ramp(uint64_t(n), 1, one.data());
      if (c.corrupt_one && n == 4000) one[fb - 1] ^= 0x40;
      stream.insert(stream.end(), one.begin(), one.end());
    }
    std::vector<uint8_t> fill(64 * fb);
    filler(t.ramp, 64, fill.data());
    stream.insert(stream.end(), fill.begin(), fill.end());
    // Buffers of an odd size, so frames straddle buffers.
    for (size_t at = 0; at < stream.size(); at += 1001)
      t.buffer(stream.data() + at, int(std::min<size_t>(1001, stream.size() - at)));
    const uint64_t silence = t.leading_silence + t.inserted_silence;
    const bool right = t.lost() == c.lost && t.duplicated == c.duplicated &&
                       t.out_of_order == c.out_of_order && t.corrupt == c.corrupt &&
                       silence == c.silence && t.received + t.lost() == uint64_t(frames);
    std::printf("counter check, %s, %u ch %s%s: lost %llu, duplicated %llu, out of order %llu, "
                "corrupt %llu, silence %llu: %s\n",
                c.name, c.channels, c.format, c.clocked ? ", clocked" : "",
                (unsigned long long)t.lost(), (unsigned long long)t.duplicated,
                (unsigned long long)t.out_of_order, (unsigned long long)t.corrupt,
                (unsigned long long)silence, right ? "as expected" : "WRONG");
    if (!right) ++failures;
  }
  return failures;
}

void SDLCALL on_samples(void *, Uint8 *stream, int len) {
  tally.buffer(stream, len);
  if (tally.sleepy && tally.buffers % 100 == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Loads the cores with stress-ng for `seconds` (its own timeout bounds it even if we die).
pid_t start_hog(unsigned workers, double seconds) {
  const std::string cpu = std::to_string(workers);
  const std::string timeout = std::to_string(int(seconds) + 1) + "s";
  const char *argv[] = {"stress-ng",     "--cpu",   cpu.c_str(), "--timeout",
                        timeout.c_str(), "--quiet", nullptr};
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, "stress-ng", nullptr, nullptr, const_cast<char **>(argv), environ);
  if (rc != 0) {
    std::fprintf(stderr, "sonvel_soak: cannot start stress-ng: %s\n", std::strerror(rc));
    return -1;
  }
  return pid;
}

void stop_hog(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--check-counter") return check_counter() ? 1 : 0;
  const Options options = parse(argc, argv);
  const bool eight_bit = options.server.format == "u8";
  tally.ramp = Ramp{eight_bit, options.server.channels};
  tally.sleepy = options.sleepy;
  tally.seen.assign(size_t(1) << 20, -1);

  if (!sonvel_test::SoundServer::installed()) {
    std::fprintf(stderr, "sonvel_soak: %s\n", sonvel_test::SoundServer::missing().c_str());
    return 1;
  }
  sonvel_test::SoundServer server;
  if (!server.start(options.server)) {
    std::fprintf(stderr, "sonvel_soak: cannot start the %s server: %s\n", server.name(),
                 server.error().c_str());
    return 1;
  }
  tally.clocked = server.kind() == sonvel_test::ServerKind::pipewire;

  SDL_AudioSpec desired;
  std::memset(&desired, 0, sizeof desired);
  desired.freq = int(options.server.rate);
  desired.format = eight_bit ? AUDIO_U8 : AUDIO_S16LSB;
  desired.channels = Uint8(options.server.channels);
  desired.samples = Uint16(options.samples);
  desired.callback = on_samples;
  SDL_AudioSpec obtained;
  if (SDL_InitSonvel() < 0 || SDL_OpenSonvel(&desired, &obtained) < 0) {
    std::fprintf(stderr, "sonvel_soak: cannot open: %s\n", SDL_GetError());
    return 1;
  }
  if (SDL_PauseSonvel(0) < 0) {
    std::fprintf(stderr, "sonvel_soak: cannot start: %s\n", SDL_GetError());
    return 1;
  }

  // The feeder writes the ramp until told to finish, then filler from a chunk boundary on.
  std::atomic<bool> finish{false};
  const sonvel_test::Feeder::Generator ramp = sonvel_test::Feeder::ramp(options.server);
  const Ramp shape = tally.ramp;
  sonvel_test::Feeder feeder(server, [&](uint64_t first, unsigned frames, uint8_t *out) {
    if (finish.load() && tally.ramp_end.load() == UINT64_MAX) tally.ramp_end.store(first);
    if (first >= tally.ramp_end.load())
      filler(shape, frames, out);
    else
      ramp(first, frames, out);
  });

  const unsigned workers =
      options.hog_workers ? options.hog_workers : std::thread::hardware_concurrency();
  const pid_t hog = options.hog ? start_hog(workers, options.seconds) : -1;
  if (options.hog && hog < 0) return 1;

  const Clock::time_point started = Clock::now();
  feeder.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  finish = true;
  stop_hog(hog);
  // Wait for the last ramp frame: a watchdog bound, not a measurement.
  const Clock::time_point drain_deadline = Clock::now() + std::chrono::seconds(5);
  while (!tally.done.load() && Clock::now() < drain_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool drained = tally.done.load();

  const Clock::time_point closing = Clock::now();
  SDL_CloseSonvel();
  const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
  SDL_QuitSonvel();
  const double ran = std::chrono::duration<double>(closing - started).count();
  feeder.stop();
  const std::string feed_error = feeder.error();

  const uint64_t end = tally.ramp_end.load();
  const uint64_t lost = tally.lost();
  std::printf("soak: %s, %u Hz, %u ch, %s, %u samples per buffer%s%s, %.1f s recorded: written "
              "%llu, received %llu, lost %llu, duplicated %llu, out of order %llu, corrupt %llu, "
              "buffers %llu, longest gap between buffers %.1f ms, close %.1f ms\n",
              server.name(), options.server.rate, options.server.channels,
              options.server.format.c_str(),
              options.samples, options.hog ? (", cpu hog x" + std::to_string(workers)).c_str() : "",
              options.sleepy ? ", callback sleeping 50 ms per 100 buffers" : "", ran,
              (unsigned long long)(end == UINT64_MAX ? 0 : end), (unsigned long long)tally.received,
              (unsigned long long)lost, (unsigned long long)tally.duplicated,
              (unsigned long long)tally.out_of_order, (unsigned long long)tally.corrupt,
              (unsigned long long)tally.buffers, tally.longest_gap_ms, close_ms);
  if (tally.clocked)
    std::printf("soak: the server's own silence: %llu frames before the ramp, %llu inserted\n",
                (unsigned long long)tally.leading_silence,
                (unsigned long long)tally.inserted_silence);

  bool ok = true;
  auto problem = [&ok](const char *what) {
    std::printf("soak FAILED: %s\n", what);
    ok = false;
  };
  if (!feed_error.empty()) problem(("feeder: " + feed_error).c_str());
  if (end == UINT64_MAX || end == 0) problem("the feeder wrote no ramp");
  if (!drained) problem("the last ramp frame did not arrive within 5 s of the end");
  if (lost || tally.duplicated || tally.out_of_order || tally.corrupt)
    problem("the stream was not continuous");
  if (tally.received != end) problem("frames received differ from frames written");
  if (tally.partial_frames) problem("the stream ended inside a frame");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
