// The rules a capture request must meet, and the size and length of one of its buffers.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"

namespace {

// Searched in this order; -1 ends the list and is not a rate.
constexpr int accepted_rates[] = {6000,  8000,  11025, 22050, 32000, 44100,
                                  48000, 64000, 88200, 96000, 192000, -1};

constexpr Uint16 accepted_formats[] = {AUDIO_U8,     AUDIO_S8,     AUDIO_U16LSB,
                                       AUDIO_S16LSB, AUDIO_U16MSB, AUDIO_S16MSB};

bool rate_accepted(int freq) {
  for (int i = 0; accepted_rates[i] != -1; ++i)
    if (accepted_rates[i] == freq) return true;
  return false;
}

bool format_accepted(Uint16 format) {
  for (Uint16 f : accepted_formats)
    if (f == format) return true;
  return false;
}

} // namespace

extern "C" {

int AudioSpecValid(const SDL_AudioSpec *spec) {
  if (!spec) return 0;
  if (!rate_accepted(spec->freq)) {
    SDL_SetError("Invalid frequency: %d\n", spec->freq);
    return 0;
  }
  if (spec->channels != 1 && spec->channels != 2) {
    SDL_SetError("Invalid # of channels: %d\n", static_cast<int>(spec->channels));
    return 0;
  }
  if (!format_accepted(spec->format)) {
    SDL_SetError("Unknown audio format 0x%08x\n", static_cast<unsigned>(spec->format));
    return 0;
  }
  if (spec->samples == 0) {
    SDL_SetError("Invalid # of samples: %d\n", static_cast<int>(spec->samples));
    return 0;
  }
  return 1;
}

int AudioSpecSize(const SDL_AudioSpec *spec) {
  if (!spec) return 0;
  switch (spec->format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return spec->channels * spec->samples;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
  case AUDIO_U16MSB:
  case AUDIO_S16MSB:
    return spec->channels * spec->samples * 2;
  default:
    return 0;
  }
}

int AudioSpecTicks(const SDL_AudioSpec *spec) {
  // A rate of 0 would divide by zero; such a buffer has no length.
  if (!spec || spec->freq == 0) return 0;
  // 65535 x 1000 fits in 32 bits, and INT_MIN / -1 cannot arise from it.
  return (spec->samples * 1000) / spec->freq;
}

} // extern "C"
