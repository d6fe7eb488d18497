/* What the Windows check programs share: a failed check printed and counted, a bounded wait
 * for a count to grow, and the request most of them make.  Plain C, header only.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_WINDOWS_CHECKS_H
#define SONVEL_WINDOWS_CHECKS_H

#include "SDL.h"

#include <stdio.h>

static int failures;

static inline void expect(int ok, const char *what) {
  if (ok) return;
  printf("failed: %s\n", what);
  failures++;
}

/* Waits, for 10 s at most, until count() is more than `than`. */
static inline int count_beyond(long (*count)(void), long than) {
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    if (count() > than) return 1;
    SDL_Delay(10);
  }
  return 0;
}

/* 16-bit mono at 44.1 kHz, `samples` frames a buffer. */
static inline SDL_AudioSpec mono16_request(Uint16 samples,
                                           void(SDLCALL *callback)(void *, Uint8 *, int)) {
  SDL_AudioSpec desired;
  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = samples;
  desired.callback = callback;
  return desired;
}

#endif
