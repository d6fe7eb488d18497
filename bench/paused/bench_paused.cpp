// What a device costs while it waits: the voluntary context switches a second of the
// threads a device brings (the layer's, the client library's or the ALSA plugin's, and the
// one that gives buffers back, as the capture driver's does), on each path, for a device opened and never started, one recording, and one stopped after it
// recorded; and how many of the layer's threads are left once it closed.  Runs against the
// private server SONVEL_TEST_SERVER picks (PulseAudio by default, or PipeWire).
//
//   bench_paused [SECONDS]   (each phase, default 3)
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "sound_server.h"
#include "wavein_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Voluntary context switches of every thread of this process, by thread id.
std::map<long, long> sleeps_by_thread() {
  std::map<long, long> sleeps;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return sleeps;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sleeps[std::atol(entry->d_name)] = std::atol(line.c_str() + 24);
  }
  closedir(dir);
  return sleeps;
}

// The device's switches a second over `seconds`: every thread but those in `not_the_layers`.
double layer_sleeps_per_second(const std::set<long> &not_the_layers, double seconds) {
  const auto before = sleeps_by_thread();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = sleeps_by_thread();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  long sum = 0;
  for (const auto &[tid, n] : after) {
    if (not_the_layers.count(tid)) continue;
    const auto was = before.find(tid);
    sum += n - (was == before.end() ? 0 : was->second);
  }
  return double(sum) / elapsed;
}

size_t thread_count() { return sleeps_by_thread().size(); }

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  sonvel_test::SoundServer server;
  if (!server.installed()) {
    std::printf("no private server: %s\n", sonvel_test::SoundServer::missing().c_str());
    return 0;
  }
  if (!server.start()) {
    std::printf("the server did not start: %s\n", server.error().c_str());
    return 1;
  }
  sonvel_test::Feeder feeder(server, sonvel_test::Feeder::ramp(server.options()));
  feeder.start();
  std::printf("%s, %.1f s a phase: voluntary context switches a second of a device's threads\n",
              server.name(), seconds);
  std::printf("%-6s %10s %10s %10s %16s\n", "path", "opened", "recording", "stopped",
              "threads after");
  for (const char *backend : {"alsa", "pulse"}) {
    setenv("SONVEL_BACKEND", backend, 1);
    std::set<long> not_the_layers;
    for (const auto &entry : sleeps_by_thread())
      not_the_layers.insert(entry.first); // this thread, the feeder, and what ran before
    const size_t threads_before = thread_count();
    bench::WaveInLoop device(44100, 256, [](const WAVEHDR &) {});
    if (!device.open()) {
      std::printf("%-6s the open failed\n", backend);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double opened = layer_sleeps_per_second(not_the_layers, seconds);
    device.record();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double recording = layer_sleeps_per_second(not_the_layers, seconds);
    device.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double stopped = layer_sleeps_per_second(not_the_layers, seconds);
    device.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%-6s %10.1f %10.1f %10.1f %9zu (of %zu)\n", backend, opened, recording, stopped,
                thread_count(), threads_before);
  }
  feeder.stop();
  return 0;
}
