/* win_close: closes the device while a callback is asleep for half its buffer's length,
 * round after round, for several buffer sizes.  Each callback copies its bytes on entry
 * and compares them after the sleep: a byte that changed under it means close released
 * the buffer too early.  No callback may still run, or start, once close has returned; the
 * status is SDL_AUDIO_STOPPED after each close and the next round opens the device again.
 *   win_close ROUNDS READY_FILE
 * Creates READY_FILE once recording has started (the runner starts feeding then), prints
 * one line per buffer size and exits 0 only when every round was clean.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "SDL.h"
#include "SDL_sonvel.h"

#define MAX_BYTES (4096 * 2)

static const Uint16 buffer_frames[] = {256, 1024, 4096};

/* Shared with the callbacks; the counters change only with Interlocked calls. */
static volatile LONG inside;        /* callbacks running now */
static volatile LONG entered;       /* callbacks started this round */
static volatile LONG changed;       /* callbacks whose bytes changed under them */
static volatile LONG after_close;   /* callbacks started after close returned */
static volatile LONG on_app_thread; /* callbacks run on the thread that called the library */
static volatile LONG closed;        /* close has returned this round */
static DWORD app_thread;
static Uint32 sleep_ms;
static SDL_sem *first_entry;

/* Runs on the device's callback thread (under some systems, inside a library call on the
 * application's thread). */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  static Uint8 copies[2][MAX_BYTES]; /* one per thread that may run a callback */
  Uint8 *copy = copies[GetCurrentThreadId() == app_thread];
  (void)userdata;
  if (closed) InterlockedIncrement(&after_close);
  if (GetCurrentThreadId() == app_thread) InterlockedIncrement(&on_app_thread);
  InterlockedIncrement(&inside);
  if (InterlockedIncrement(&entered) == 1) SDL_SemPost(first_entry);
  if (len > MAX_BYTES) len = MAX_BYTES;
  memcpy(copy, stream, (size_t)len);
  SDL_Delay(sleep_ms);
  if (memcmp(copy, stream, (size_t)len) != 0) InterlockedIncrement(&changed);
  InterlockedDecrement(&inside);
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired;
  int rounds, size, round, failed = 0, ready_made = 0;

  if (argc != 3) {
    printf("usage: win_close ROUNDS READY_FILE\n");
    return 2;
  }
  rounds = atoi(argv[1]);
  app_thread = GetCurrentThreadId();
  first_entry = SDL_CreateSemaphore(0);
  if (!first_entry || SDL_InitSonvel() < 0) {
    printf("init failed: %s\n", SDL_GetError());
    return 1;
  }
  for (size = 0; size < (int)(sizeof buffer_frames / sizeof buffer_frames[0]); ++size) {
    int unentered = 0, running_at_close = 0, bad_status = 0;
    LONG changed_before = changed, after_before = after_close, app_before = on_app_thread;
    SDL_memset(&desired, 0, sizeof desired);
    desired.freq = 44100;
    desired.format = AUDIO_S16LSB;
    desired.channels = 1;
    desired.samples = buffer_frames[size];
    desired.callback = on_samples;
    sleep_ms = (Uint32)AudioSpecTicks(&desired) / 2;
    if (sleep_ms == 0) sleep_ms = 1;
    for (round = 0; round < rounds; ++round) {
      closed = 0;
      entered = 0;
      while (SDL_SemTryWait(first_entry) == 0) {
      }
      if (SDL_OpenSonvel(&desired, NULL) < 0) {
        printf("%u frames: round %d: the device did not open again\n",
               (unsigned)desired.samples, round);
        failed = 1;
        break;
      }
      SDL_PauseSonvel(0);
      if (!ready_made) {
        FILE *ready = fopen(argv[2], "w");
        if (ready) fclose(ready);
        ready_made = 1;
      }
      /* Close as soon as a callback has begun its sleep. */
      if (SDL_SemWaitTimeout(first_entry, 5000) != 0) unentered++;
      SDL_CloseSonvel();
      if (inside != 0) running_at_close++;
      closed = 1;
      if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED) bad_status++;
      /* Long enough for a late callback to show itself. */
      SDL_Delay(sleep_ms + 50);
      if (unentered || running_at_close || bad_status) break;
    }
    printf("%u frames, sleeping %u ms: %d rounds, %ld with bytes changed under the callback, "
           "%ld callbacks after close, %d closes returned while a callback ran, %d rounds "
           "without a callback, %d with a status other than stopped; %ld callbacks on the "
           "application's thread\n",
           (unsigned)desired.samples, (unsigned)sleep_ms, round, (long)(changed - changed_before),
           (long)(after_close - after_before), running_at_close, unentered, bad_status,
           (long)(on_app_thread - app_before));
    if (changed != changed_before || after_close != after_before || running_at_close ||
        unentered || bad_status)
      failed = 1;
  }
  SDL_QuitSonvel();
  SDL_DestroySemaphore(first_entry);
  return failed;
}
