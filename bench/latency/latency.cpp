// sonvel_bench_latency: how late recorded buffers reach their callback, how regular the
// callbacks are and what they cost, for our wave-input layer and for a bare ALSA client, in
// the same run against the same private sound server fed with a ramp at real-time pace; then
// the layer's capacity with an unpaced source.  Each recording client is one entry of
// `clients`; more can be added beside them.
//
//   sonvel_bench_latency [--seconds S] [--capacity-buffers N]
//
// Reading the lag: the feeder writes 64-frame chunks (1.45 ms) and the server forwards what
// it reads, so a client's lag settles on one of a few steps about 1.45 ms apart, set by how
// its buffers fall against the chunks; that phase changes from one client's turn to the
// next.  Compare medians across several runs, not one.
#include "pulse_server.h"
#include "wavein_api.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

namespace {

constexpr unsigned rate = 44100;
constexpr unsigned frames_per_buffer = 256;
constexpr unsigned feed_chunk = 64;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t process_cpu_ns() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// When each feeder chunk was written: chunk k holds frames [k*64, k*64+64).
class WriteTimes {
public:
  explicit WriteTimes(size_t chunks) : times_(chunks) {}
  // Runs on the feeder's thread.
  void written(uint64_t frames, int64_t when) {
    const uint64_t chunk = frames / feed_chunk - 1;
    if (chunk < times_.size()) {
      times_[chunk] = when;
      published_.store(chunk + 1, std::memory_order_release);
    }
    feeder_cpu_.store(thread_cpu_ns(), std::memory_order_relaxed);
  }
  // Write time of the chunk holding `frame`, or -1 if not written (yet).
  int64_t of_frame(uint64_t frame) const {
    const uint64_t chunk = frame / feed_chunk;
    return chunk < published_.load(std::memory_order_acquire) ? times_[chunk] : -1;
  }
  int64_t feeder_cpu() const { return feeder_cpu_.load(std::memory_order_relaxed); }

private:
  std::vector<int64_t> times_;
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> feeder_cpu_{0};
};

// What one client measured: per buffer, the lag and the callback time.
struct Samples {
  std::vector<double> lag_ms;
  std::vector<int64_t> arrivals;
  uint64_t next_frame = 0; // unwraps the 16-bit ramp
  bool broken = false;     // the ramp broke: a frame was lost, duplicated or reordered

  // Takes one delivered buffer of mono 16-bit ramp samples.
  void take(const uint8_t *data, size_t bytes, int64_t when, const WriteTimes &writes) {
    const size_t samples = bytes / 2;
    if (!samples) return;
    for (size_t i = 0; i < samples; ++i) {
      const uint16_t v = uint16_t(data[2 * i] | data[2 * i + 1] << 8);
      if (v != uint16_t(next_frame + i)) broken = true;
    }
    next_frame += samples;
    const int64_t written = writes.of_frame(next_frame - 1);
    if (written > 0) lag_ms.push_back(double(when - written) / 1e6);
    arrivals.push_back(when);
  }
};

struct Figures {
  double median = 0, p99 = 0, max = 0, interval = 0, jitter = 0, cpu = 0;
  size_t buffers = 0;
  bool broken = false;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

Figures summarize(const Samples &s, double cpu_seconds, double seconds) {
  Figures f;
  f.buffers = s.arrivals.size();
  f.broken = s.broken;
  f.median = quantile(s.lag_ms, 0.5);
  f.p99 = quantile(s.lag_ms, 0.99);
  f.max = s.lag_ms.empty() ? 0 : *std::max_element(s.lag_ms.begin(), s.lag_ms.end());
  std::vector<double> intervals;
  for (size_t i = 1; i < s.arrivals.size(); ++i)
    intervals.push_back(double(s.arrivals[i] - s.arrivals[i - 1]) / 1e6);
  if (!intervals.empty()) {
    double sum = 0, sq = 0;
    for (double x : intervals)
      sum += x;
    f.interval = sum / double(intervals.size());
    for (double x : intervals)
      sq += (x - f.interval) * (x - f.interval);
    f.jitter = std::sqrt(sq / double(intervals.size()));
  }
  f.cpu = cpu_seconds / seconds;
  return f;
}

// ------------------------------------------------------------------------ the clients

// A client records until `until` (monotonic ns), handing each buffer to `samples`.
using Client = std::function<bool(const WriteTimes &, Samples &, int64_t until)>;

// A bare ALSA client: nonblocking, poll, 256-frame periods.
bool bare_alsa(const WriteTimes &writes, Samples &samples, int64_t until) {
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  snd_pcm_hw_params_set_channels(pcm, hw, 1);
  snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  snd_pcm_uframes_t period = frames_per_buffer, buffer = 4 * frames_per_buffer;
  snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (snd_pcm_hw_params(pcm, hw) < 0) {
    snd_pcm_close(pcm);
    return false;
  }
  snd_pcm_start(pcm);
  std::vector<uint8_t> data(frames_per_buffer * 2);
  size_t have = 0;
  std::vector<pollfd> fds(size_t(snd_pcm_poll_descriptors_count(pcm)));
  while (now_ns() < until) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, data.data() + have * 2, frames_per_buffer - have);
    if (n > 0) {
      have += size_t(n);
      if (have == frames_per_buffer) {
        samples.take(data.data(), data.size(), now_ns(), writes);
        have = 0;
      }
      continue;
    }
    if (n == -EAGAIN) {
      snd_pcm_poll_descriptors(pcm, fds.data(), unsigned(fds.size()));
      poll(fds.data(), nfds_t(fds.size()), 100);
      unsigned short revents;
      snd_pcm_poll_descriptors_revents(pcm, fds.data(), unsigned(fds.size()), &revents);
    } else if (snd_pcm_recover(pcm, int(n), 1) < 0) {
      break;
    }
  }
  snd_pcm_close(pcm);
  return true;
}

// Our layer, used as the capture driver uses it: two buffers, given back to the device from
// a thread of their own.
struct LayerRun {
  const WriteTimes *writes = nullptr;
  Samples *samples = nullptr;
  std::mutex lock; // guards returned and done
  std::condition_variable changed;
  std::deque<WAVEHDR *> returned;
  bool done = false;
  HWAVEIN handle = nullptr;
  std::atomic<uint64_t> delivered{0};
  uint64_t enough = UINT64_MAX;     // stop after this many buffers
  std::condition_variable finished; // `enough` buffers were delivered

  static void CALLBACK proc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR) {
    if (message != WIM_DATA) return;
    auto *self = reinterpret_cast<LayerRun *>(instance);
    auto *h = reinterpret_cast<WAVEHDR *>(param1);
    if (self->samples)
      self->samples->take(reinterpret_cast<uint8_t *>(h->lpData), h->dwBytesRecorded, now_ns(),
                          *self->writes);
    if (self->delivered.fetch_add(1, std::memory_order_relaxed) + 1 == self->enough) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->finished.notify_all();
    }
    h->dwBytesRecorded = 0;
    h->dwFlags &= ~WHDR_DONE;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      self->returned.push_back(h);
    }
    self->changed.notify_one();
  }

  // Opens, records until `until` (monotonic ns) or `enough` buffers, closes.  False if the
  // open failed.  The waiting thread sleeps throughout, so it costs nothing measurable.
  bool run(int64_t until) {
    WAVEFORMATEX f;
    std::memset(&f, 0, sizeof f);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = rate * 2;
    if (waveInOpen(&handle, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&LayerRun::proc),
                   reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return false;
    WAVEHDR headers[2];
    std::vector<char> areas[2];
    for (int i = 0; i < 2; ++i) {
      std::memset(&headers[i], 0, sizeof(WAVEHDR));
      areas[i].resize(frames_per_buffer * 2);
      headers[i].lpData = areas[i].data();
      headers[i].dwBufferLength = DWORD(areas[i].size());
      waveInPrepareHeader(handle, &headers[i], sizeof(WAVEHDR));
      waveInAddBuffer(handle, &headers[i], sizeof(WAVEHDR));
    }
    std::thread requeuer([this] {
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        changed.wait(hold, [this] { return !returned.empty() || done; });
        if (done) return;
        WAVEHDR *h = returned.front();
        returned.pop_front();
        hold.unlock();
        waveInAddBuffer(handle, h, sizeof(WAVEHDR));
        hold.lock();
      }
    });
    waveInStart(handle);
    {
      std::unique_lock<std::mutex> hold(lock);
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::nanoseconds(std::max<int64_t>(0, until - now_ns()));
      finished.wait_until(hold, deadline, [this] { return delivered.load() >= enough; });
      done = true;
    }
    changed.notify_all();
    requeuer.join();
    waveInReset(handle);
    for (auto &h : headers)
      waveInUnprepareHeader(handle, &h, sizeof(WAVEHDR));
    waveInClose(handle);
    return true;
  }
};

bool wavein_layer(const WriteTimes &writes, Samples &samples, int64_t until) {
  LayerRun run;
  run.writes = &writes;
  run.samples = &samples;
  return run.run(until);
}

struct NamedClient {
  const char *name;
  Client record;
};

const NamedClient clients[] = {
    {"bare ALSA (256-frame periods)", bare_alsa},
    {"wave-input layer", wavein_layer},
};

// Buffers per second through the layer from an unpaced source: ALSA's file plugin reading
// a ramp file over the null device, which delivers as fast as it is read.
double capacity(size_t buffers, const std::string &dir) {
  const std::string raw = dir + "/ramp.raw", conf = dir + "/unpaced.conf";
  {
    std::ofstream out(raw, std::ios::binary);
    std::vector<uint8_t> block(65536 * 2);
    for (size_t i = 0; i < 65536; ++i) {
      block[2 * i] = uint8_t(i & 0xff);
      block[2 * i + 1] = uint8_t(i >> 8);
    }
    for (int i = 0; i < 64; ++i) // about 95 s of sound
      out.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size()));
  }
  {
    std::ofstream out(conf);
    out << "pcm.null { type null }\n"
        << "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << raw
        << "\" format \"raw\" }\n";
  }
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  snd_config_update_free_global();
  LayerRun run;
  const int64_t t0 = now_ns();
  run.enough = buffers;
  if (!run.run(t0 + int64_t(600e9))) return -1;
  const double seconds = double(now_ns() - t0) / 1e9;
  return double(run.delivered.load()) / seconds;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  size_t capacity_buffers = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--capacity-buffers"))
      capacity_buffers = size_t(std::atol(argv[i + 1]));
  }
  if (!(seconds > 0) || capacity_buffers == 0) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--capacity-buffers N]\n", argv[0]);
    return 2;
  }
  if (!sonvel_test::PulseServer::installed()) {
    std::fprintf(stderr, "sonvel_bench_latency: pulseaudio is not installed\n");
    return 1;
  }
  sonvel_test::PulseServer server;
  if (!server.start()) {
    std::fprintf(stderr, "sonvel_bench_latency: %s\n", server.error().c_str());
    return 1;
  }

  const size_t n = sizeof clients / sizeof clients[0];
  std::vector<Figures> figures(n);
  for (size_t c = 0; c < n; ++c) {
    // A fresh feeder per client: each records a ramp from frame 0.
    WriteTimes writes(size_t((seconds + 30) * rate / feed_chunk));
    sonvel_test::Feeder feeder(server, sonvel_test::Feeder::ramp(server.options()));
    feeder.on_written([&writes](uint64_t frames, int64_t when) { writes.written(frames, when); });
    Samples samples;
    const int64_t until = now_ns() + int64_t(seconds * 1e9);
    const int64_t cpu0 = process_cpu_ns();
    std::thread recording([&] {
      if (!clients[c].record(writes, samples, until))
        std::fprintf(stderr, "sonvel_bench_latency: %s could not record\n", clients[c].name);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // recording before feeding
    feeder.start(feed_chunk);
    recording.join();
    const int64_t feeder_cpu = writes.feeder_cpu();
    feeder.stop();
    const double cpu = double(process_cpu_ns() - cpu0 - feeder_cpu) / 1e9;
    figures[c] = summarize(samples, cpu, seconds);
  }

  std::printf("256-frame buffers, 44100 Hz mono 16-bit, %.0f s per client, private pipe-source\n\n",
              seconds);
  std::printf("%-32s %8s %10s %10s %10s %12s %11s %9s %s\n", "client", "buffers", "lag med",
              "lag p99", "lag max", "interval", "jitter sd", "CPU s/s", "ramp");
  for (size_t c = 0; c < n; ++c) {
    const Figures &f = figures[c];
    std::printf("%-32s %8zu %7.3f ms %7.3f ms %7.3f ms %9.3f ms %8.3f ms %9.4f %s\n",
                clients[c].name, f.buffers, f.median, f.p99, f.max, f.interval, f.jitter, f.cpu,
                f.broken ? "BROKEN" : "intact");
  }
  const Figures &bare = figures[0];
  for (size_t c = 1; c < n; ++c) {
    const Figures &f = figures[c];
    std::printf("%-32s %8s %8.2fx %9.2fx %9.2fx %12s %11s %8.2fx\n",
                (std::string("ratio ") + clients[c].name + " / bare").c_str(), "",
                f.median / bare.median, f.p99 / bare.p99, f.max / bare.max, "", "",
                f.cpu / bare.cpu);
  }

  server.stop();
  const double per_second = capacity(capacity_buffers, server.dir());
  const double real_time = double(rate) / frames_per_buffer;
  if (per_second < 0) {
    std::printf("\ncapacity: the unpaced source could not be opened\n");
    return 1;
  }
  std::printf("\ncapacity, unpaced source (file plugin over null): %zu buffers, %.0f buffers/s "
              "= %.0fx real time (%.1f buffers/s)\n",
              capacity_buffers, per_second, per_second / real_time, real_time);
  return 0;
}
