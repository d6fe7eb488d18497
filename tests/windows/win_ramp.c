/* win_ramp: records the test server's counting ramp through the public calls and checks
 * that every frame arrives, in order, for SECONDS seconds of sound.
 *   win_ramp SAMPLES RATE CHANNELS u8|s16 SECONDS READY_FILE
 * Creates READY_FILE once recording has started (the runner starts feeding then), records
 * until SECONDS of the ramp went by (received or lost), prints "frames N gaps G lost L"
 * and exits 0 only when every frame arrived.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDL.h"
#include "SDL_sonvel.h"
#include "ramp_check.h"

/* Guarded by `lock`. */
static struct ramp_check ramp;
static long too_long; /* deliveries longer than obtained.size */
static int buffer_bytes;
static SDL_mutex *lock;

/* Runs on the device's callback thread; the bytes are valid only during the call. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  SDL_mutexP(lock);
  if (len > buffer_bytes) too_long++;
  ramp_check_feed(&ramp, stream, len);
  SDL_mutexV(lock);
}

/* Frames of the ramp that went by so far, received or lost. */
static long frames_so_far(void) {
  long n;
  SDL_mutexP(lock);
  n = ramp.frames + ramp.lost;
  SDL_mutexV(lock);
  return n;
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired, obtained;
  long want, waited = 0, limit, at_close;
  int seconds, u8, ok = 1;
  FILE *ready;

  if (argc != 7 || (strcmp(argv[4], "u8") != 0 && strcmp(argv[4], "s16") != 0)) {
    fprintf(stdout, "usage: win_ramp SAMPLES RATE CHANNELS u8|s16 SECONDS READY_FILE\n");
    return 2;
  }
  u8 = strcmp(argv[4], "u8") == 0;
  SDL_memset(&desired, 0, sizeof desired);
  desired.samples = (Uint16)atoi(argv[1]);
  desired.freq = atoi(argv[2]);
  desired.channels = (Uint8)atoi(argv[3]);
  desired.format = u8 ? AUDIO_U8 : AUDIO_S16LSB;
  desired.callback = on_samples;
  seconds = atoi(argv[5]);
  want = (long)seconds * desired.freq;
  /* Generous: the sound arrives at real-time pace once the feeder runs. */
  limit = (seconds + 20) * 1000L;

  lock = SDL_CreateMutex();
  ramp_check_init(&ramp, desired.channels, u8 ? 1 : 2);
  if (!lock || SDL_InitSonvel() < 0) {
    printf("init failed: %s\n", SDL_GetError());
    return 1;
  }
  if (SDL_OpenSonvel(&desired, &obtained) < 0) {
    printf("SDL_OpenSonvel failed: %s\n", SDL_GetError());
    return 1;
  }
  buffer_bytes = (int)obtained.size;
  if (obtained.format != desired.format || obtained.freq != desired.freq ||
      obtained.channels != desired.channels ||
      (int)obtained.size != desired.samples * desired.channels * (u8 ? 1 : 2)) {
    printf("obtained format 0x%04x, %d Hz, %d channel(s), size %u\n", obtained.format,
           obtained.freq, obtained.channels, (unsigned)obtained.size);
    ok = 0;
  }
  if (SDL_PauseSonvel(0) < 0) {
    printf("SDL_PauseSonvel(0) failed: %s\n", SDL_GetError());
    ok = 0;
  }
  ready = fopen(argv[6], "w");
  if (!ready) {
    printf("cannot create %s\n", argv[6]);
    ok = 0;
  } else {
    fclose(ready);
  }
  while (ok && frames_so_far() < want && waited < limit) {
    SDL_Delay(20);
    waited += 20;
  }
  SDL_mutexP(lock);
  at_close = ramp.frames;
  SDL_mutexV(lock);
  SDL_CloseSonvel();
  SDL_QuitSonvel();

  /* No callback runs after close has returned: the counts are final. */
  printf("frames %ld gaps %ld lost %ld\n", ramp.frames, ramp.gaps, ramp.lost);
  if (ramp.frames + ramp.lost < want) {
    printf("only %ld of %ld frames arrived within %ld ms\n", ramp.frames, want, limit);
    ok = 0;
  }
  if (ramp.gaps) {
    printf("%ld frames lost in %ld gaps\n", ramp.lost, ramp.gaps);
    ramp_check_print_gaps(&ramp, stdout);
    printf("close began after frame %ld\n", at_close);
    ok = 0;
  }
  if (ramp.bad_frames || ramp.bad_lengths || too_long) {
    printf("%ld frames not of the ramp, %ld deliveries of no whole frame, %ld longer than a "
           "buffer\n", ramp.bad_frames, ramp.bad_lengths, too_long);
    ok = 0;
  }
  SDL_DestroyMutex(lock);
  return ok ? 0 : 1;
}
