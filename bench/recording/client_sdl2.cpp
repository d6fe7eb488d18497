// Benchmark client: SDL2's own recording (SDL_OpenAudioDevice with iscapture 1), the same
// request.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "client.h"

#include <SDL.h>

namespace {
// SDL's callback feeds this one recorder while main keeps the device open through recorder.run and
// prints after closing it.
bench::Recorder recorder;

void SDLCALL callback(void *, Uint8 *stream, int len) {
  // len counts bytes: 512 of them are 256 mono samples.
  recorder.note(reinterpret_cast<const std::int16_t *>(stream), static_cast<unsigned>(len / 2));
}
} // namespace

int main(int argc, char **argv) {
  if (SDL_Init(SDL_INIT_AUDIO) != 0) return 1;
  SDL_AudioSpec want{}, have{};
  want.freq = 44100;
  want.format = AUDIO_S16LSB;
  want.channels = 1;
  want.samples = 256;
  want.callback = callback;
  // The final 0 allows no format changes, so SDL converts where needed and the callback can rely
  // on 16-bit mono.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
  if (device == 0) {
    std::fprintf(stderr, "SDL2: %s\n", SDL_GetError());
    return 1;
  }
  SDL_PauseAudioDevice(device, 0);
  recorder.run(bench::window_seconds(argc, argv));
  SDL_CloseAudioDevice(device);
  SDL_Quit();
  recorder.dump();
  return 0;
}
