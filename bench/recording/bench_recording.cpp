// Lag, jitter and CPU of recording, side by side in one run: the bare ALSA reader, the whole
// library (SDL_OpenSonvel, 256 samples, 44.1 kHz mono), SDL2's own recording and PortAudio,
// each from a fresh private sound server fed a counting ramp at real-time pace.  Each client
// runs in a process of its own (SDL2 and the library's SDL 1.2 cannot share one); the ramp
// value at the end of every buffer names the frame, and the feeder's write times give the
// moment that frame was written.  Lag = buffer arrival - write time of its last frame.
// Prints figures and ratios; asserts nothing.
#include "pulse_server.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using sonvel_test::Feeder;
using sonvel_test::PulseServer;

struct Client {
  const char *name;
  const char *program;
};

struct Result {
  std::string name;
  bool ok = false;
  std::size_t buffers = 0;
  double median = 0, p99 = 0, max = 0, jitter = 0, interval_sd = 0, cpu_ms_per_s = 0;
};

std::mutex writes_lock;                                     // guards writes
std::vector<std::pair<std::uint64_t, std::int64_t>> writes; // frames written so far, time

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Result run(const Client &client, double seconds) {
  Result result;
  result.name = client.name;
  PulseServer server;
  if (!server.start({44100, 1, "s16le"})) {
    std::fprintf(stderr, "%s: the sound server did not start: %s\n", client.name,
                 server.error().c_str());
    return result;
  }
  setenv("PULSE_SERVER", ("unix:" + server.dir() + "/native").c_str(), 1);
  {
    std::lock_guard<std::mutex> hold(writes_lock);
    writes.clear();
    writes.reserve(static_cast<std::size_t>((seconds + 30) * 44100 / 64));
  }

  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string window = std::to_string(seconds);
  char *argv[] = {const_cast<char *>(client.program), const_cast<char *>(window.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, client.program, &actions, nullptr, argv, environ) != 0) return result;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE *from = fdopen(out[0], "r");

  Feeder feeder(server, Feeder::ramp(server.options()));
  feeder.on_written([](std::uint64_t frames, std::int64_t t) {
    std::lock_guard<std::mutex> hold(writes_lock);
    writes.emplace_back(frames, t);
  });
  std::vector<double> lags;
  std::vector<long long> arrivals;
  long long t0 = 0, t1 = 0, cpu = 0;
  char line[256];
  bool started = false;
  while (std::fgets(line, sizeof line, from)) {
    if (!started && std::strncmp(line, "ready", 5) == 0) {
      // Recording runs before the first frame is written.
      feeder.start();
      started = true;
      continue;
    }
    if (std::sscanf(line, "window %lld %lld cpu %lld", &t0, &t1, &cpu) == 3) continue;
    long long t;
    unsigned last, frames;
    if (std::sscanf(line, "b %lld %u %u", &t, &last, &frames) != 3) continue;
    std::lock_guard<std::mutex> hold(writes_lock);
    // Frames written by the arrival (with a little slack for the write's own time stamp);
    // the buffer's last frame is the latest one before that with the ramp's value.
    auto after = std::upper_bound(writes.begin(), writes.end(), t + 5000000,
                                  [](long long v, const auto &w) { return v < w.second; });
    if (after == writes.begin()) continue;
    const std::uint64_t written = std::prev(after)->first;
    const std::uint64_t frame = written - 1 - ((written - 1 - last) % 65536);
    auto when = std::upper_bound(writes.begin(), writes.end(), frame,
                                 [](std::uint64_t f, const auto &w) { return f < w.first; });
    if (when == writes.end()) continue;
    lags.push_back(static_cast<double>(t - when->second) / 1e6);
    arrivals.push_back(t);
  }
  std::fclose(from);
  int status = 0;
  waitpid(pid, &status, 0); // keep feeding until the client has closed
  feeder.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lags.empty()) {
    std::fprintf(stderr, "%s: the client failed (status %d, %zu buffers)\n", client.name, status,
                 lags.size());
    return result;
  }
  double mean = 0;
  for (double v : lags)
    mean += v;
  mean /= static_cast<double>(lags.size());
  double var = 0;
  for (double v : lags)
    var += (v - mean) * (v - mean);
  double interval_mean = 0, interval_var = 0;
  const std::size_t intervals = arrivals.size() > 1 ? arrivals.size() - 1 : 1;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    interval_mean += static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e6;
  interval_mean /= static_cast<double>(intervals);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const double d = static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e6 - interval_mean;
    interval_var += d * d;
  }
  result.interval_sd = std::sqrt(interval_var / static_cast<double>(intervals));
  result.ok = true;
  result.buffers = lags.size();
  result.median = percentile(lags, 0.5);
  result.p99 = percentile(lags, 0.99);
  result.max = percentile(lags, 1.0);
  result.jitter = std::sqrt(var / static_cast<double>(lags.size()));
  result.cpu_ms_per_s = static_cast<double>(cpu) / 1e6 / (static_cast<double>(t1 - t0) / 1e9);
  return result;
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!PulseServer::installed()) {
    std::fprintf(stderr, "pulseaudio is not installed: nothing to measure\n");
    return 0;
  }
  const std::vector<Client> clients = {
      {"bare ALSA", SONVEL_CLIENT_ALSA},
      {"SDL_sonvel", SONVEL_CLIENT_SONVEL},
#ifdef SONVEL_CLIENT_SDL2
      {"SDL2", SONVEL_CLIENT_SDL2},
#endif
#ifdef SONVEL_CLIENT_PORTAUDIO
      {"PortAudio", SONVEL_CLIENT_PORTAUDIO},
#endif
  };
  std::vector<Result> results;
  for (const Client &client : clients)
    results.push_back(run(client, seconds));

  std::printf("recording 256-frame buffers at 44.1 kHz mono, %.0f s per client\n", seconds);
  std::printf("%-11s %8s %10s %10s %10s %10s %12s %10s\n", "client", "buffers", "lag med",
              "lag p99", "lag max", "lag sd", "interval sd", "CPU ms/s");
  for (const Result &r : results) {
    if (!r.ok) {
      std::printf("%-11s failed\n", r.name.c_str());
      continue;
    }
    std::printf("%-11s %8zu %7.3f ms %7.3f ms %7.3f ms %7.3f ms %9.3f ms %10.3f\n", r.name.c_str(),
                r.buffers, r.median, r.p99, r.max, r.jitter, r.interval_sd, r.cpu_ms_per_s);
  }
  const Result &alsa = results[0];
  if (alsa.ok) {
    std::printf("ratios to bare ALSA (lag median, lag p99, CPU):\n");
    for (std::size_t i = 1; i < results.size(); ++i) {
      const Result &r = results[i];
      if (!r.ok) continue;
      std::printf("%-11s %6.2fx %6.2fx %6.2fx\n", r.name.c_str(), r.median / alsa.median,
                  r.p99 / alsa.p99, r.cpu_ms_per_s / alsa.cpu_ms_per_s);
    }
  }
  for (const Result &r : results)
    if (r.ok && r.name == "PortAudio" && results[1].ok)
      std::printf("PortAudio's lag p99 / SDL_sonvel's: %.1fx\n", r.p99 / results[1].p99);
  return 0;
}
