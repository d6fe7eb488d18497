// The cost of the buffer return queue's hand-off, which every recorded buffer pays: the time
// from queue_push on the pushing thread to the queue thread's waveInAddBuffer call, and the
// CPU both threads spend per buffer.  Paced like a device (one buffer at a time, the queue
// thread asleep in its pop when the push comes) and back to back.  Prints figures; asserts
// nothing.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> pushed_at;
std::vector<double> latency_us;
std::atomic<std::uint64_t> handed_back{0};

std::atomic<double> queue_thread_cpu{0}; // the queue thread's CPU clock at its last hand-off
std::size_t last_entry = 0;

// CPU time of the calling thread, in seconds.
double thread_cpu() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

HWAVEIN fake_device() { return reinterpret_cast<HWAVEIN>(std::uintptr_t{0x5e0}); }

// Runs `count` hand-offs, `gap` apart (zero: back to back), and prints the figures.
void run(const char *name, std::size_t count, std::chrono::microseconds gap) {
  pushed_at.assign(count + 1, Clock::time_point{});
  latency_us.assign(count + 1, 0.0);
  handed_back = 0;
  last_entry = count;
  if (queue_start() != 0) {
    std::fprintf(stderr, "queue start failed\n");
    std::exit(1);
  }
  double push_cpu = 0;
  const auto wall_before = Clock::now();
  for (std::size_t i = 1; i <= count; ++i) {
    if (gap.count() > 0) {
      // Idle, then make sure the previous hand-off is done, so the queue thread is asleep in
      // its pop when the push comes.
      std::this_thread::sleep_for(gap);
      while (handed_back.load(std::memory_order_acquire) < i - 1)
        std::this_thread::yield();
    }
    const double before = thread_cpu();
    pushed_at[i] = Clock::now();
    queue_push(fake_device(), reinterpret_cast<WAVEHDR *>(i));
    push_cpu += thread_cpu() - before;
  }
  queue_stop();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double cpu = push_cpu + queue_thread_cpu.load();

  std::vector<double> values(latency_us.begin() + 1, latency_us.end());
  std::printf("%-14s %8zu hand-offs  push->add median %7.2f us  p99 %7.2f us  max %8.2f us  "
              "CPU (push + queue thread) %6.2f us/buffer",
              name, count, percentile(values, 0.5), percentile(values, 0.99),
              percentile(values, 1.0), cpu / static_cast<double>(count) * 1e6);
  if (gap.count() == 0) std::printf("  %.0f hand-offs/s", static_cast<double>(count) / wall);
  std::printf("\n");
}

} // namespace

// The queue thread's hand-back lands here: the entry carries its sequence number.
extern "C" MMRESULT WINAPI waveInAddBuffer(HWAVEIN, LPWAVEHDR pwh, UINT) {
  const auto now = Clock::now();
  const auto i = reinterpret_cast<std::uintptr_t>(pwh);
  latency_us[i] = std::chrono::duration<double, std::micro>(now - pushed_at[i]).count();
  if (i == last_entry) queue_thread_cpu = thread_cpu();
  handed_back.store(i, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

int main(int argc, char **argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::printf("buffer return queue hand-off (queue thread woken through SDL's semaphore)\n");
  run("paced 1 ms", count / 4, std::chrono::microseconds(1000));
  run("paced 100 us", count, std::chrono::microseconds(100));
  run("back to back", count * 10, std::chrono::microseconds(0));
  return 0;
}
