// The side-by-side runner of the recording benchmarks (see driver.h).  The ramp value at the
// end of every buffer names its last frame, and the feeder's write times give the moment
// that frame was written: lag = buffer arrival - write time of the chunk holding its last
// frame.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "driver.h"


#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {
namespace {

using sonvel_test::Feeder;
using sonvel_test::ServerKind;
using sonvel_test::SoundServer;

constexpr unsigned rate = 44100;
constexpr unsigned feed_chunk = 64;
constexpr std::size_t lag_bins = 60;  // 0.5 ms each, kept: 0 .. 29.5 ms and beyond
constexpr std::size_t shown_bins = 12; // printed, from the first one any client reached

struct Arrival {
  long long t;
  unsigned last;
};

struct ThreadLine {
  long tid;
  std::string name;
  long long cpu_ns;
  long sleeps;
};

// What a client printed.
struct Output {
  std::vector<Arrival> arrivals;
  std::vector<ThreadLine> threads;
  long long t0 = 0, t1 = 0, cpu = 0;
  std::size_t silent = 0;
  bool ended = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// `writes`: frames written so far and the time, after every chunk.
Figures figures_of(const Output &out,
                   const std::vector<std::pair<std::uint64_t, std::int64_t>> &writes) {
  Figures f;
  std::vector<double> lags;
  std::vector<long long> times;
  for (const Arrival &a : out.arrivals) {
    // Frames written by the arrival (with slack for the write's own time stamp); the
    // buffer's last frame is the latest one up to there with the ramp's value.
    auto after = std::upper_bound(writes.begin(), writes.end(), a.t + 5000000,
                                  [](long long v, const auto &w) { return v < w.second; });
    if (after == writes.begin()) continue;
    const std::uint64_t written = std::prev(after)->first;
    const std::uint64_t frame = written - 1 - ((written - 1 - a.last) % 65536);
    auto when = std::upper_bound(writes.begin(), writes.end(), frame,
                                 [](std::uint64_t v, const auto &w) { return v < w.first; });
    if (when == writes.end()) continue;
    lags.push_back(static_cast<double>(a.t - when->second) / 1e6);
    times.push_back(a.t);
  }
  if (lags.size() < 2 || out.t1 <= out.t0) return f;
  f.ok = true;
  f.buffers = lags.size();
  f.median = percentile(lags, 0.5);
  f.p99 = percentile(lags, 0.99);
  f.max = percentile(lags, 1.0);
  f.steps.assign(lag_bins, 0);
  for (double lag : lags)
    ++f.steps[std::min<std::size_t>(lag_bins - 1,
                                    static_cast<std::size_t>(std::max(0.0, lag) / 0.5))];
  double mean = 0, var = 0;
  for (std::size_t i = 1; i < times.size(); ++i)
    mean += static_cast<double>(times[i] - times[i - 1]) / 1e6;
  mean /= static_cast<double>(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double d = static_cast<double>(times[i] - times[i - 1]) / 1e6 - mean;
    var += d * d;
  }
  f.interval_sd = std::sqrt(var / static_cast<double>(times.size() - 1));
  const double window = static_cast<double>(out.t1 - out.t0) / 1e9;
  f.cpu = static_cast<double>(out.cpu) / 1e9 / window;
  std::vector<ThreadLine> threads = out.threads;
  std::sort(threads.begin(), threads.end(),
            [](const ThreadLine &a, const ThreadLine &b) { return a.tid < b.tid; });
  for (const ThreadLine &t : threads)
    if (t.cpu_ns > 0 || t.sleeps > 0)
      f.threads.push_back({t.name, static_cast<double>(t.cpu_ns) / 1e6 / window,
                           static_cast<double>(t.sleeps) / window});
  f.silent = out.silent;
  return f;
}

// Starts a client with its stdout on a pipe; the read end, or null.
FILE *spawn(const ClientSpec &client, double seconds, pid_t *pid) {
  int out[2];
  if (pipe(out) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {client.program, std::to_string(seconds)};
  words.insert(words.end(), client.options.begin(), client.options.end());
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_words = client.environment;
  for (char **e = environ; *e; ++e)
    env_words.push_back(*e); // the client's own come first, and win
  std::vector<char *> envp;
  for (std::string &w : env_words)
    envp.push_back(&w[0]);
  envp.push_back(nullptr);
  const int rc = posix_spawn(pid, client.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return nullptr;
  }
  return fdopen(out[0], "r");
}

} // namespace

std::vector<ClientSpec> built_clients() {
  std::vector<ClientSpec> clients = {
      {"alsa", "bare ALSA", SONVEL_CLIENT_ALSA, {}, {}},
      // The layer takes its first way that answers (PipeWire's own protocol on PipeWire).
      {"wavein", "wave-input layer, first way", SONVEL_CLIENT_WAVEIN, {}, {}},
      {"wavein-alsa", "wave-input layer, ALSA", SONVEL_CLIENT_WAVEIN, {}, {"SONVEL_BACKEND=alsa"}},
      // The library's first way that answers: PipeWire's own protocol on PipeWire.
      {"sonvel", "SDL_sonvel, first way", SONVEL_CLIENT_SONVEL, {}, {}},
      {"sonvel-pulse", "SDL_sonvel, protocol", SONVEL_CLIENT_SONVEL, {}, {"SONVEL_BACKEND=pulse"}},
      {"sonvel-alsa", "SDL_sonvel, ALSA", SONVEL_CLIENT_SONVEL, {}, {"SONVEL_BACKEND=alsa"}},
#ifdef SONVEL_CLIENT_SDL2
      // SDL2 on the server's own driver (its PipeWire one on PipeWire), and on its driver of
      // the PulseAudio protocol (through pipewire-pulse on PipeWire).
      {"sdl2", "SDL2", SONVEL_CLIENT_SDL2, {}, {}},
      {"sdl2-pulse", "SDL2, protocol", SONVEL_CLIENT_SDL2, {}, {"SDL_AUDIODRIVER=pulseaudio"}},
#endif
#ifdef SONVEL_CLIENT_PORTAUDIO
      {"portaudio", "PortAudio", SONVEL_CLIENT_PORTAUDIO, {}, {}},
#endif
  };
  return clients;
}

ServerKind environment_server() {
  ServerKind kind = ServerKind::pulse;
  std::string ignored;
  sonvel_test::server_kind_from_environment(&kind, &ignored);
  return kind;
}

std::vector<Figures> run_round(const std::vector<ClientSpec> &clients, double seconds,
                               ServerKind kind) {
  const std::size_t n = clients.size();
  std::vector<Figures> figures(n);
  SoundServer server(kind);
  if (!server.start({rate, 1, "s16le"})) {
    std::fprintf(stderr, "the %s server did not start: %s\n", server.name(),
                 server.error().c_str());
    return figures;
  }
  // The clients inherit it: SDL2 on the server's own protocol, the rest through ALSA.
  unsetenv("PULSE_SERVER");
  unsetenv("PIPEWIRE_REMOTE");
  for (const std::string &entry : server.client_environment()) {
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  setenv("SDL_AUDIODRIVER", kind == ServerKind::pipewire ? "pipewire" : "pulseaudio", 1);

  std::mutex writes_lock; // guards writes
  std::vector<std::pair<std::uint64_t, std::int64_t>> writes;
  writes.reserve(static_cast<std::size_t>((seconds + 60) * rate / feed_chunk));
  Feeder feeder(server, Feeder::ramp(server.options()));
  feeder.on_written([&](std::uint64_t frames, std::int64_t t) {
    std::lock_guard<std::mutex> hold(writes_lock);
    writes.emplace_back(frames, t);
  });

  std::mutex state_lock; // guards ready, sounding and ended
  std::condition_variable state_changed;
  std::size_t ready = 0, sounding = 0, ended = 0;
  std::vector<Output> outputs(n);
  std::vector<pid_t> pids(n, -1);
  std::vector<std::thread> readers;
  for (std::size_t c = 0; c < n; ++c) {
    FILE *from = spawn(clients[c], seconds, &pids[c]);
    if (!from) {
      std::fprintf(stderr, "%s: could not start %s\n", clients[c].name.c_str(),
                   clients[c].program.c_str());
      std::lock_guard<std::mutex> hold(state_lock);
      ++ended;
      continue;
    }
    readers.emplace_back([&, from, c] {
      Output &out = outputs[c];
      char line[256];
      bool said_ready = false, said_sounding = false;
      while (std::fgets(line, sizeof line, from)) {
        long long t;
        unsigned last, frames;
        long tid, sleeps;
        char name[64];
        if (std::sscanf(line, "b %lld %u %u", &t, &last, &frames) == 3) {
          out.arrivals.push_back({t, last});
        } else if (std::sscanf(line, "thread %ld %63s %lld %ld", &tid, name, &t, &sleeps) == 4) {
          out.threads.push_back({tid, name, t, sleeps});
        } else if (std::sscanf(line, "window %lld %lld cpu %lld", &out.t0, &out.t1, &out.cpu) ==
                   3) {
        } else if (std::sscanf(line, "silent %zu", &out.silent) == 1) {
        } else if (!said_ready && std::strncmp(line, "ready", 5) == 0) {
          said_ready = true;
          std::lock_guard<std::mutex> hold(state_lock);
          ++ready;
          state_changed.notify_all();
        } else if (!said_sounding && std::strncmp(line, "sounding", 8) == 0) {
          said_sounding = true;
          std::lock_guard<std::mutex> hold(state_lock);
          ++sounding;
          state_changed.notify_all();
        }
      }
      std::fclose(from);
      std::lock_guard<std::mutex> hold(state_lock);
      ++ended;
      state_changed.notify_all();
    });
  }
  {
    // Every client records before the first frame is written, so all see frame 0 first.
    std::unique_lock<std::mutex> hold(state_lock);
    state_changed.wait_for(hold, std::chrono::seconds(30), [&] { return ready + ended >= n; });
    // A clocked server's source reads its FIFO only once a stream is linked and running: a
    // frame written before sits there as lag for the whole round.  Every client gets
    // silence first.
    if (kind == ServerKind::pipewire)
      state_changed.wait_for(hold, std::chrono::seconds(30),
                             [&] { return sounding + ended >= n; });
  }
  feeder.start(feed_chunk);
  for (std::thread &r : readers)
    r.join();
  for (std::size_t c = 0; c < n; ++c) {
    if (pids[c] < 0) continue;
    int status = 0;
    waitpid(pids[c], &status, 0); // fed until every client has closed
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: the client failed (status %d)\n", clients[c].name.c_str(), status);
      outputs[c].arrivals.clear();
    }
  }
  feeder.stop();
  for (std::size_t c = 0; c < n; ++c)
    figures[c] = figures_of(outputs[c], writes);
  return figures;
}

void run_and_report(const std::vector<ClientSpec> &clients, double seconds, int rounds,
                    ServerKind kind) {
  const std::size_t n = clients.size();
  std::vector<std::vector<Figures>> all; // [round][client]
  for (int r = 0; r < rounds; ++r)
    all.push_back(run_round(clients, seconds, kind));

  std::printf("%s: 256-frame buffers, 44100 Hz mono 16-bit; all clients at once from one "
              "private pipe source; %d rounds of %.0f s; medians of the rounds\n\n",
              SoundServer::name(kind), rounds, seconds);
  std::printf("%-18s %7s %10s %10s %10s %12s %9s   %s\n", "client", "buffers", "lag med", "lag p99",
              "lag max", "interval sd", "CPU s/s", "lag med of each round (ms)");
  auto of = [&](std::size_t c, double Figures::*field) {
    std::vector<double> v;
    for (const auto &round : all)
      if (round[c].ok) v.push_back(round[c].*field);
    return v;
  };
  for (std::size_t c = 0; c < n; ++c) {
    const std::vector<double> meds = of(c, &Figures::median);
    if (meds.empty()) {
      std::printf("%-18s failed\n", clients[c].name.c_str());
      continue;
    }
    std::vector<double> buffers;
    for (const auto &round : all)
      if (round[c].ok) buffers.push_back(static_cast<double>(round[c].buffers));
    std::printf("%-18s %7.0f %7.3f ms %7.3f ms %7.3f ms %9.3f ms %9.4f  ", clients[c].name.c_str(),
                median(buffers), median(meds), median(of(c, &Figures::p99)),
                median(of(c, &Figures::max)), median(of(c, &Figures::interval_sd)),
                median(of(c, &Figures::cpu)));
    for (double m : meds)
      std::printf(" %.2f", m);
    std::printf("\n");
  }

  // Where each client's CPU goes: its threads in the order they were made, as the mean over
  // the rounds of what each spent per second of the window.
  std::printf("\nper thread, mean of the rounds (ms of CPU per s / sleeps per s):\n");
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t count = 0;
    for (const auto &round : all)
      if (round[c].ok) count = std::max(count, round[c].threads.size());
    if (count == 0) continue;
    std::printf("%-18s", clients[c].name.c_str());
    for (std::size_t i = 0; i < count; ++i) {
      double cpu = 0, sleeps = 0;
      int seen = 0;
      std::string name;
      for (const auto &round : all)
        if (round[c].ok && i < round[c].threads.size()) {
          cpu += round[c].threads[i].cpu_ms;
          sleeps += round[c].threads[i].sleeps;
          name = round[c].threads[i].name;
          ++seen;
        }
      std::printf("  %s %.1f/%.0f", name.c_str(), cpu / seen, sleeps / seen);
    }
    std::printf("\n");
  }

  // Ratios within a round, then the median over the rounds.
  auto ratio = [&](std::size_t a, std::size_t b, double Figures::*field) {
    std::vector<double> v;
    for (const auto &round : all)
      if (round[a].ok && round[b].ok && round[b].*field > 0)
        v.push_back(round[a].*field / (round[b].*field));
    return v.empty() ? NAN : median(v);
  };
  // The server's own lag moves from round to round (PipeWire's by whole milliseconds), the
  // same for every client: the difference within a round says what the client adds.
  auto difference = [&](std::size_t a, std::size_t b, double Figures::*field) {
    std::vector<double> v;
    for (const auto &round : all)
      if (round[a].ok && round[b].ok) v.push_back(round[a].*field - round[b].*field);
    return v.empty() ? NAN : median(v);
  };
  std::printf("\nto %s in the same round (median of rounds):\n", clients[0].name.c_str());
  std::printf("%-18s %10s %10s %10s %13s\n", "client", "lag med", "lag p99", "CPU",
              "lag med diff");
  for (std::size_t c = 1; c < n; ++c)
    std::printf("%-18s %9.2fx %9.2fx %9.2fx %+10.3f ms\n", clients[c].name.c_str(),
                ratio(c, 0, &Figures::median), ratio(c, 0, &Figures::p99),
                ratio(c, 0, &Figures::cpu), difference(c, 0, &Figures::median));
  // Where the lags fall, summed over the rounds: the feeder's 1.45 ms chunks show as steps.
  // The columns start at the lowest lag any client saw, the last one open-ended.
  std::size_t first = lag_bins;
  for (const auto &round : all)
    for (const Figures &f : round)
      for (std::size_t b = 0; b < f.steps.size() && b < first; ++b)
        if (f.steps[b]) first = b;
  if (first == lag_bins) first = 0;
  first = std::min(first, lag_bins - shown_bins);
  std::printf("\nlag distribution, %% of buffers per 0.5 ms, all rounds:\n%-18s", "client");
  for (std::size_t b = 0; b < shown_bins; ++b)
    std::printf(b + 1 < shown_bins ? " %5.1f" : " >%4.1f", 0.5 * static_cast<double>(first + b));
  std::printf("\n");
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> sum(shown_bins, 0);
    double total = 0;
    for (const auto &round : all)
      for (std::size_t b = 0; b < round[c].steps.size(); ++b) {
        const std::size_t shown = std::min(shown_bins - 1, b < first ? 0 : b - first);
        sum[shown] += static_cast<double>(round[c].steps[b]);
        total += static_cast<double>(round[c].steps[b]);
      }
    if (total == 0) continue;
    std::printf("%-18s", clients[c].name.c_str());
    for (double v : sum)
      std::printf(" %5.1f", 100 * v / total);
    std::printf("\n");
  }
  // A clocked server inserts silence when the feeder comes late; those buffers are not timed.
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t silent = 0;
    for (const auto &round : all)
      silent += round[c].silent;
    if (silent)
      std::printf("%s: %zu buffers of silence only, all rounds (not timed)\n",
                  clients[c].name.c_str(), silent);
  }
  std::size_t sonvel = n, portaudio = n, sdl2 = n, sonvel_pulse = n;
  for (std::size_t c = 0; c < n; ++c) {
    if (clients[c].key == "sonvel") sonvel = c;
    if (clients[c].key == "sonvel-pulse") sonvel_pulse = c;
    if (clients[c].key == "sdl2") sdl2 = c;
    if (clients[c].key == "portaudio") portaudio = c;
  }
  if (sonvel < n && portaudio < n)
    std::printf("PortAudio's lag p99 / SDL_sonvel's: %.1fx\n",
                ratio(portaudio, sonvel, &Figures::p99));
  // The library's ways against SDL2's own driver, and its first way against the protocol's.
  auto compare = [&](std::size_t a, std::size_t b) {
    std::printf("%-18s / %-18s %9.2fx %9.2fx %9.2fx\n", clients[a].name.c_str(),
                clients[b].name.c_str(), ratio(a, b, &Figures::median),
                ratio(a, b, &Figures::p99), ratio(a, b, &Figures::cpu));
  };
  if (sdl2 < n || (sonvel < n && sonvel_pulse < n))
    std::printf("\nin the same round (median of rounds): %-20s %10s %10s %10s\n", "", "lag med",
                "lag p99", "CPU");
  for (std::size_t c = 0; c < n && sdl2 < n; ++c)
    if (clients[c].key.compare(0, 6, "sonvel") == 0) compare(c, sdl2);
  if (sonvel < n && sonvel_pulse < n) compare(sonvel, sonvel_pulse);
}

} // namespace bench
