/* A consumer of the installed library: records a counting ramp (mono, signed 16-bit,
 * 44100 Hz) from the default input and checks that the samples arrive in sequence.
 * Built outside the project, from the installed header and pkg-config file or CMake
 * package only.  Usage: record_ramp [SAMPLES]; exits 0 once SAMPLES samples arrived in
 * sequence, 1 on any failure, with the reason on standard error.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>

#include "SDL.h"
#include "SDL_sonvel.h"

/* The recording as the callback saw it.  Guarded by `lock`. */
struct ramp {
  SDL_mutex *lock;
  long samples;   /* samples received */
  Uint16 last;    /* the last sample received */
  long broken_at; /* first sample out of sequence, or -1 */
  Uint16 expected, got;
  int bad_len; /* a callback with a length that is no whole sample */
};

/* Runs on the device's callback thread; the bytes are valid only during the call. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  struct ramp *r = (struct ramp *)userdata;
  int i;
  SDL_mutexP(r->lock);
  if (len <= 0 || len % 2 != 0) r->bad_len = len;
  for (i = 0; i + 1 < len; i += 2) {
    Uint16 s = (Uint16)(stream[i] | (stream[i + 1] << 8));
    if (r->samples > 0 && r->broken_at < 0 && s != (Uint16)(r->last + 1)) {
      r->broken_at = r->samples;
      r->expected = (Uint16)(r->last + 1);
      r->got = s;
    }
    r->last = s;
    r->samples++;
  }
  SDL_mutexV(r->lock);
}

int main(int argc, char *argv[]) {
  long want = argc > 1 ? atol(argv[1]) : 8820;
  SDL_AudioSpec desired, obtained;
  struct ramp r;
  long samples = 0, broken_at = -1;
  int waited = 0, bad_len = 0, failed = 0;

  SDL_memset(&r, 0, sizeof r);
  r.broken_at = -1;
  r.lock = SDL_CreateMutex();
  if (!r.lock) {
    fprintf(stderr, "SDL_CreateMutex: %s\n", SDL_GetError());
    return 1;
  }
  SDL_memset(&desired, 0, sizeof desired);
  desired.freq = 44100;
  desired.format = AUDIO_S16LSB;
  desired.channels = 1;
  desired.samples = 256;
  desired.callback = on_samples;
  desired.userdata = &r;

  if (SDL_InitSonvel() < 0) {
    fprintf(stderr, "SDL_InitSonvel: %s\n", SDL_GetError());
    return 1;
  }
  if (SDL_OpenSonvel(&desired, &obtained) < 0) {
    fprintf(stderr, "SDL_OpenSonvel: %s\n", SDL_GetError());
    SDL_QuitSonvel();
    return 1;
  }
  if (obtained.format != AUDIO_S16LSB || obtained.size != 512 ||
      SDL_GetSonvelStatus() != SDL_AUDIO_PAUSED) {
    fprintf(stderr, "open gave format 0x%04x, size %u, status %d\n", obtained.format,
            (unsigned)obtained.size, (int)SDL_GetSonvelStatus());
    failed = 1;
  }
  if (SDL_PauseSonvel(0) < 0) {
    fprintf(stderr, "SDL_PauseSonvel: %s\n", SDL_GetError());
    failed = 1;
  }
  /* Waits for the samples, for 20 s at most. */
  while (!failed && samples < want && broken_at < 0 && waited < 20000) {
    SDL_Delay(10);
    waited += 10;
    SDL_mutexP(r.lock);
    samples = r.samples;
    broken_at = r.broken_at;
    SDL_mutexV(r.lock);
  }
  SDL_CloseSonvel();
  if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED) {
    fprintf(stderr, "status after close: %d\n", (int)SDL_GetSonvelStatus());
    failed = 1;
  }
  SDL_QuitSonvel();

  /* Nothing is delivered after close has returned: the counts are final. */
  samples = r.samples;
  broken_at = r.broken_at;
  bad_len = r.bad_len;
  SDL_DestroyMutex(r.lock);
  if (bad_len) {
    fprintf(stderr, "a callback got %d bytes\n", bad_len);
    failed = 1;
  }
  if (broken_at >= 0) {
    fprintf(stderr, "ramp broken at sample %ld: expected %u, got %u\n", broken_at,
            (unsigned)r.expected, (unsigned)r.got);
    failed = 1;
  } else if (samples < want) {
    fprintf(stderr, "only %ld of %ld samples arrived\n", samples, want);
    failed = 1;
  }
  if (failed) return 1;
  printf("recorded %ld samples of a ramp\n", samples);
  return 0;
}
