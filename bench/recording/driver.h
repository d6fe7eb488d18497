// Runs recording clients side by side: every client a process of its own (SDL2 and the
// library's SDL 1.2 cannot share one), all of them recording at the same time from one
// private sound server (PulseAudio or PipeWire) fed one counting ramp at real-time pace, so
// that they see the same chunks at the same moments.  Several rounds, each on a fresh server;
// the table shows the median of the rounds, and ratios to the first client taken within each
// round.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_BENCH_DRIVER_H
#define SONVEL_BENCH_DRIVER_H

#include "sound_server.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct ClientSpec {
  std::string key; // short name on the command line
  std::string name;
  std::string program;
  std::vector<std::string> options; // key=value, after the window
  std::vector<std::string> environment; // NAME=value, added to the client's
};

// What one thread of a client spent in the window, per second of it.
struct ThreadFigure {
  std::string name;
  double cpu_ms = 0; // ms of CPU
  double sleeps = 0; // voluntary sleeps
};

// One client's figures in one round.
struct Figures {
  bool ok = false;
  std::size_t buffers = 0;
  double median = 0, p99 = 0, max = 0; // lag, ms
  double interval_sd = 0;              // spread of the callback intervals, ms
  double cpu = 0;                      // CPU seconds per second of recording
  std::size_t silent = 0;              // buffers of silence only (not timed)
  std::vector<std::size_t> steps;      // buffers per 0.5 ms of lag, the last bin open-ended
  std::vector<ThreadFigure> threads;   // those that ran in the window, by thread id
};

// The clients built beside the driver, by name: "alsa", "wavein", "sonvel", "sdl2",
// "portaudio" (the last two only when their packages were found).  The first is the bare
// ALSA reader all ratios refer to.
std::vector<ClientSpec> built_clients();

// The server SONVEL_TEST_SERVER names (PulseAudio when it names none).
sonvel_test::ServerKind environment_server();

// Records `seconds` with every client at once from a server of `kind`; one entry per client,
// in order.  Clients of the server's own protocol (SDL2) are pointed at it too.
std::vector<Figures> run_round(const std::vector<ClientSpec> &clients, double seconds,
                               sonvel_test::ServerKind kind);

// Runs `rounds` rounds and prints the table; ratios refer to clients[0].
void run_and_report(const std::vector<ClientSpec> &clients, double seconds, int rounds,
                    sonvel_test::ServerKind kind = environment_server());

} // namespace bench

#endif
