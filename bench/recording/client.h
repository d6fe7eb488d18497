// What every recording client of the benchmark shares: it notes each buffer it receives
// (arrival time on the monotonic clock, the last 16-bit sample, the frame count) into a
// preallocated table from its callback, measures its own CPU over the window (in all and per
// thread), and prints everything for the coordinator after it has closed.
//
// A client is started as `PROGRAM SECONDS [key=value ...]`; it prints "ready" once it
// records and "sounding" at its first buffer (a clocked server delivers silence before any
// frame is written), then after a warm-up notes buffers for SECONDS.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_BENCH_CLIENT_H
#define SONVEL_BENCH_CLIENT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace bench {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU of the whole process (every thread, ended ones included), in nanoseconds.
inline std::int64_t cpu_ns() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (std::int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
         (std::int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

// One thread's CPU time and voluntary sleeps so far.
struct ThreadUse {
  long tid = 0;
  std::string name; // its comm, spaces made underscores
  std::int64_t cpu_ns = 0;
  long sleeps = 0;
};

// Every thread of this process, from /proc/self/task.
inline std::vector<ThreadUse> thread_use() {
  std::vector<ThreadUse> threads;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return threads;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    ThreadUse t;
    t.tid = std::atol(entry->d_name);
    std::ifstream(task + "/comm") >> t.name;
    for (char &c : t.name)
      if (c == ' ') c = '_';
    long long ns = 0;
    if (std::ifstream(task + "/schedstat") >> ns) t.cpu_ns = ns;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::atol(line.c_str() + 24);
    threads.push_back(t);
  }
  closedir(dir);
  return threads;
}

struct Note {
  std::int64_t t;
  std::uint16_t last;
  std::uint32_t frames;
};

class Recorder {
public:
  Recorder() : notes_(200000) {}

  // Called from the client's callback with the interleaved 16-bit mono samples of a buffer.
  // A buffer of silence only (a clocked server's, when the feeder came late) carries no ramp
  // frame to time: it is counted, not noted.
  void note(const std::int16_t *samples, unsigned frames) {
    if (frames == 0) return;
    const std::int64_t t = now_ns();
    got_any_.store(true, std::memory_order_relaxed);
    if (!taking_.load(std::memory_order_acquire)) return;
    bool silent = true;
    for (unsigned i = 0; i < frames && silent; ++i)
      silent = samples[i] == 0;
    if (silent) {
      silent_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::size_t i = count_.load(std::memory_order_relaxed);
    if (i >= notes_.size()) return;
    notes_[i] = Note{t, static_cast<std::uint16_t>(samples[frames - 1]), frames};
    count_.store(i + 1, std::memory_order_release);
  }

  // Tells the coordinator the client records, waits for the first sound and a warm-up, then
  // notes buffers for `seconds` while measuring CPU.
  void run(double seconds) {
    std::printf("ready\n");
    std::fflush(stdout);
    const std::int64_t give_up = now_ns() + 20000000000;
    while (!got_any_.load() && now_ns() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("sounding\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    threads_start_ = thread_use();
    cpu_start_ = cpu_ns();
    t_start_ = now_ns();
    taking_.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    taking_.store(false, std::memory_order_release);
    cpu_end_ = cpu_ns();
    t_end_ = now_ns();
    threads_end_ = thread_use();
  }

  // Prints the window and the notes; call after the client has closed.
  void dump() const {
    std::printf("window %lld %lld cpu %lld\n", static_cast<long long>(t_start_),
                static_cast<long long>(t_end_), static_cast<long long>(cpu_end_ - cpu_start_));
    std::printf("silent %zu\n", silent_.load());
    // Each thread alive at the window's end, with what it spent in the window.
    for (const ThreadUse &t : threads_end_) {
      ThreadUse before;
      for (const ThreadUse &s : threads_start_)
        if (s.tid == t.tid) before = s;
      std::printf("thread %ld %s %lld %ld\n", t.tid, t.name.c_str(),
                  static_cast<long long>(t.cpu_ns - before.cpu_ns), t.sleeps - before.sleeps);
    }
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i)
      std::printf("b %lld %u %u\n", static_cast<long long>(notes_[i].t), notes_[i].last,
                  notes_[i].frames);
    std::printf("end\n");
    std::fflush(stdout);
  }

private:
  std::vector<Note> notes_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> silent_{0}; // buffers of silence only, while taking
  std::atomic<bool> taking_{false};
  std::atomic<bool> got_any_{false};
  std::int64_t cpu_start_ = 0, cpu_end_ = 0, t_start_ = 0, t_end_ = 0;
  std::vector<ThreadUse> threads_start_, threads_end_;
};

inline double window_seconds(int argc, char **argv) { return argc > 1 ? std::atof(argv[1]) : 10.0; }

// The value of option `key=N` among the arguments after the window, or `fallback`.
inline unsigned long option(int argc, char **argv, const char *key, unsigned long fallback) {
  const std::size_t length = std::strlen(key);
  for (int i = 2; i < argc; ++i)
    if (std::strncmp(argv[i], key, length) == 0 && argv[i][length] == '=')
      return std::strtoul(argv[i] + length + 1, nullptr, 10);
  return fallback;
}

} // namespace bench

#endif
