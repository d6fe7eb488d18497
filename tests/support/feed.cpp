// sonvel_feed: writes a ramp or a sine into a sound server's FIFO at real-time pace, for
// tests driven from the shell.  Runs for --seconds S, or until SIGINT or SIGTERM.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

namespace {

const char usage[] = "usage: sonvel_feed --fifo PATH --rate R --channels C --format s16le|u8 "
                     "(--ramp | --sine HZ) [--seconds S]\n";

// Accepts a whole decimal number from 1 to 1000000 and leaves *out alone on failure: "48000"
// passes, while "", "48k" and "0" fail. strtoul turns "-1" into a huge value, which the upper
// limit refuses.
bool parse_unsigned(const char *text, unsigned *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || !end || *end || end == text || v == 0 || v > 1000000) return false;
  *out = unsigned(v);
  return true;
}

bool parse_positive(const char *text, double *out) {
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  // Written as !(v > 0) so that "nan" is refused too: a NaN compares false with everything.
  if (errno || !end || *end || end == text || !(v > 0)) return false;
  *out = v;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string fifo;
  sonvel_test::PulseServer::Options options;
  bool ramp = false, sine = false;
  double hz = 0, seconds = 0;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Tested before the check for a value, since this option takes none and may stand last.
    if (arg == "--ramp") {
      ramp = true;
      continue;
    }
    if (!value) {
      ok = false;
      break;
    }
    ++i;
    if (arg == "--fifo")
      fifo = value;
    else if (arg == "--rate")
      ok = parse_unsigned(value, &options.rate);
    else if (arg == "--channels")
      ok = parse_unsigned(value, &options.channels) && options.channels <= 32;
    else if (arg == "--format")
      ok = (options.format = value) == "s16le" || options.format == "u8";
    else if (arg == "--sine")
      ok = (sine = parse_positive(value, &hz));
    else if (arg == "--seconds")
      ok = parse_positive(value, &seconds);
    else
      ok = false;
  }
  // ramp == sine holds when neither or both were asked for: exactly one signal is needed.
  if (!ok || fifo.empty() || ramp == sine) {
    std::fputs(usage, stderr);
    return 2;
  }

  // Blocked signals stay pending until sigtimedwait below takes them, so no handler is needed and
  // an interrupted run still goes through feeder.stop().
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr); // the feeder's thread inherits it

  sonvel_test::Feeder feeder(fifo, options,
                             ramp ? sonvel_test::Feeder::ramp(options)
                                  : sonvel_test::Feeder::sine(options, hz, 0.5));
  feeder.start();
  // Frames after which to stop, 0 for no limit: 0.5 s at 48000 Hz gives 24000. The feeder counts
  // whole chunks, so the end may come a little later.
  const uint64_t target = seconds > 0 ? uint64_t(seconds * options.rate) : 0;
  for (;;) {
    const timespec slice{0, 20 * 1000 * 1000};
    if (sigtimedwait(&stop_set, nullptr, &slice) > 0) break;
    if (!feeder.error().empty()) break;
    if (target && feeder.frames_written() >= target) break;
  }
  feeder.stop();
  // Read again after stop() has joined the thread, so that an error from its last write is not
  // missed.
  if (!feeder.error().empty()) {
    std::fprintf(stderr, "sonvel_feed: %s\n", feeder.error().c_str());
    return 1;
  }
  return 0;
}
