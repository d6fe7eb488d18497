// The desired format the library's tests ask SDL_OpenSonvel for: 16-bit mono at 44100 Hz.
// Header-only: the harness library itself does not link the library.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_AUDIO_SPEC_H
#define SONVEL_TEST_AUDIO_SPEC_H

#include "SDL_sonvel.h"

#include <cstring>

namespace sonvel_test {

inline SDL_AudioSpec mono16_spec(Uint16 samples, void(SDLCALL *callback)(void *, Uint8 *, int),
                                 void *userdata = nullptr) {
  SDL_AudioSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.freq = 44100;
  spec.format = AUDIO_S16LSB;
  spec.channels = 1;
  spec.samples = samples;
  spec.callback = callback;
  spec.userdata = userdata;
  return spec;
}

} // namespace sonvel_test

#endif
