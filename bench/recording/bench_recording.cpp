// bench_recording: lag, jitter and CPU of recording through the whole library beside the
// bare ALSA reader, the wave-input layer on its own, SDL2's own recording and PortAudio, all
// at once from one private sound server (see driver.h), first PulseAudio, then PipeWire.
// Prints figures, each client's CPU thread by thread, and ratios; asserts nothing.
//
//   bench_recording [--seconds S] [--rounds R] [--only NAME,NAME...]
//                   [--bare-options key=value,...] [--server pulse|pipewire|both]
//
// NAMEs: alsa wavein wavein-alsa sonvel sonvel-pulse sonvel-alsa sdl2 sdl2-pulse portaudio
// (sonvel: the library's first way that answers; the bare ALSA reader always runs first, since the
// ratios refer to it).  --bare-options passes set-up options to an extra bare ALSA reader
// (period=N buffer=N avail_min=N), to see what the server does with other requests.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "driver.h"

#include "sound_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> words;
  std::stringstream in(text);
  std::string word;
  while (std::getline(in, word, ','))
    if (!word.empty()) words.push_back(word);
  return words;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  int rounds = 3;
  std::string only, bare_options, servers = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only"))
      only = argv[i + 1];
    else if (!std::strcmp(argv[i], "--bare-options"))
      bare_options = argv[i + 1];
    else if (!std::strcmp(argv[i], "--server"))
      servers = argv[i + 1];
  }
  if (argc > 1 && std::atof(argv[1]) > 0) seconds = std::atof(argv[1]); // the older form
  std::vector<sonvel_test::ServerKind> kinds;
  if (servers == "both" || servers == "pulse") kinds.push_back(sonvel_test::ServerKind::pulse);
  if (servers == "both" || servers == "pipewire")
    kinds.push_back(sonvel_test::ServerKind::pipewire);
  if (!(seconds > 0) || rounds < 1 || kinds.empty()) {
    std::fprintf(stderr,
                 "usage: %s [--seconds S] [--rounds R] [--only NAME,...] [--bare-options K=V,...] "
                 "[--server pulse|pipewire|both]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<bench::ClientSpec> built = bench::built_clients();
  std::vector<bench::ClientSpec> clients = {built[0]};
  const std::vector<std::string> wanted = split(only);
  for (std::size_t i = 1; i < built.size(); ++i) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), built[i].key) != wanted.end())
      clients.push_back(built[i]);
  }
  if (!bare_options.empty())
    clients.push_back(
        {"alsa+", "bare ALSA " + bare_options, built[0].program, split(bare_options), {}});
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string missing = kinds[k] == sonvel_test::ServerKind::pipewire
                                    ? sonvel_test::PipeWireServer::missing()
                                    : (sonvel_test::PulseServer::installed()
                                           ? ""
                                           : "pulseaudio is not installed");
    if (k) std::printf("\n\n");
    if (!missing.empty()) {
      std::printf("%s: %s: nothing to measure\n", sonvel_test::SoundServer::name(kinds[k]),
                  missing.c_str());
      continue;
    }
    bench::run_and_report(clients, seconds, rounds, kinds[k]);
  }
  return 0;
}
