// Benchmark client: the whole library through its exported calls, a 256-sample 44.1 kHz mono
// 16-bit request.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "client.h"

namespace {
bench::Recorder recorder;

void callback(void *, Uint8 *stream, int len) {
  recorder.note(reinterpret_cast<const std::int16_t *>(stream), static_cast<unsigned>(len / 2));
}
} // namespace

int main(int argc, char **argv) {
  if (SDL_InitSonvel() != 0) return 1;
  SDL_AudioSpec desired{};
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = callback;
  SDL_AudioSpec obtained;
  if (SDL_OpenSonvel(&desired, &obtained) != 0) return 1;
  SDL_PauseSonvel(0);
  recorder.run(bench::window_seconds(argc, argv));
  SDL_CloseSonvel();
  SDL_QuitSonvel();
  recorder.dump();
  return 0;
}
