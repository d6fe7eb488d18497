// sonvel_bench_latency: how late recorded buffers reach their callback, how regular the
// callbacks are and what they cost, for our wave-input layer and for a bare ALSA client, both
// recording at the same time from one private sound server fed with a ramp at real-time pace,
// each in a process of its own (the runner of bench/recording); then the layer's capacity
// with an unpaced source, in this process.
//
//   sonvel_bench_latency [--seconds S] [--rounds R] [--capacity-buffers N]
//
// Reading the lag: the feeder writes 64-frame chunks (1.45 ms) and the server forwards what
// it reads, so a client's lag settles on one of a few steps about 1.45 ms apart.  Since the
// clients record side by side they see the same chunks at the same moments; the rounds
// show how much the step moves from one server to the next.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "driver.h"
#include "pulse_server.h"
#include "wavein_loop.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned rate = 44100;
constexpr unsigned frames_per_buffer = 256;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Our layer, used as the capture driver uses it, until `enough` buffers were delivered.
struct LayerRun {
  std::atomic<uint64_t> delivered{0};
  uint64_t enough = 0;
  std::mutex lock;                  // guards the wait on finished
  std::condition_variable finished; // `enough` buffers were delivered

  // Opens, records until `enough` buffers or `bound`, closes.  False if the open failed.
  bool run(std::chrono::seconds bound) {
    bench::WaveInLoop loop(rate, frames_per_buffer, [this](const WAVEHDR &) {
      if (delivered.fetch_add(1, std::memory_order_relaxed) + 1 == enough) {
        std::lock_guard<std::mutex> hold(lock);
        finished.notify_all();
      }
    });
    if (!loop.start()) return false;
    {
      std::unique_lock<std::mutex> hold(lock);
      finished.wait_for(hold, bound, [this] { return delivered.load() >= enough; });
    }
    loop.stop();
    return true;
  }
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
  const bool opened = run.run(std::chrono::seconds(600));
  const double seconds = double(now_ns() - t0) / 1e9;
  unlink(raw.c_str());
  unlink(conf.c_str());
  if (!opened) return -1;
  return double(run.delivered.load()) / seconds;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  int rounds = 3;
  size_t capacity_buffers = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--capacity-buffers"))
      capacity_buffers = size_t(std::atol(argv[i + 1]));
  }
  if (!(seconds > 0) || rounds < 1 || capacity_buffers == 0) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--capacity-buffers N]\n", argv[0]);
    return 2;
  }
  if (!sonvel_test::PulseServer::installed()) {
    std::fprintf(stderr, "sonvel_bench_latency: pulseaudio is not installed\n");
    return 1;
  }
  std::vector<bench::ClientSpec> clients;
  for (const bench::ClientSpec &c : bench::built_clients())
    if (c.key == "alsa" || c.key == "wavein") clients.push_back(c);
  bench::run_and_report(clients, seconds, rounds);

  char dir[] = "/tmp/sonvel-capacity-XXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("sonvel_bench_latency: mkdtemp");
    return 1;
  }
  const double per_second = capacity(capacity_buffers, dir);
  rmdir(dir);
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
