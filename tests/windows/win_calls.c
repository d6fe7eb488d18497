/* win_calls: the status sequence through open, pause(0), pause(1), pause(0) and close, with
 * recording halted while paused and resumed after; a second open without close refused;
 * pause refused once closed; the device opens again after close.
 *   win_calls READY_FILE
 * Creates READY_FILE once recording has started (the runner starts feeding then); prints
 * each failed check and exits 0 only when none failed.  The refused second open also
 * prints "Already Initialized" on standard error, which the runner checks.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>
#include <string.h>

#include "SDL.h"
#include "SDL_sonvel.h"
#include "checks.h"

static SDL_mutex *lock;
static long deliveries; /* guarded by `lock` */

/* Runs on the device's callback thread. */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  (void)stream;
  (void)len;
  SDL_mutexP(lock);
  deliveries++;
  SDL_mutexV(lock);
}

static long delivered(void) {
  long n;
  SDL_mutexP(lock);
  n = deliveries;
  SDL_mutexV(lock);
  return n;
}

static void expect_status(SDL_audiostatus want, const char *when) {
  static const char *const names[] = {"stopped", "playing", "paused"};
  SDL_audiostatus got = SDL_GetSonvelStatus();
  if (got == want) return;
  printf("failed: status %s %s, expected %s\n", (unsigned)got < 3 ? names[got] : "?", when,
         names[want]);
  failures++;
}

/* Waits, for 10 s at most, until more than `than` buffers were delivered. */
static int deliveries_beyond(long than) { return count_beyond(delivered, than); }

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired, obtained;
  FILE *ready;
  long before, paused_at;

  if (argc != 2) {
    printf("usage: win_calls READY_FILE\n");
    return 2;
  }
  lock = SDL_CreateMutex();
  desired = mono16_request(1024, on_samples);

  expect_status(SDL_AUDIO_STOPPED, "before init");
  if (!lock || SDL_InitSonvel() < 0) {
    printf("init failed: %s\n", SDL_GetError());
    return 1;
  }
  expect_status(SDL_AUDIO_STOPPED, "after init");
  if (SDL_OpenSonvel(&desired, &obtained) < 0) {
    printf("SDL_OpenSonvel failed: %s\n", SDL_GetError());
    return 1;
  }
  expect_status(SDL_AUDIO_PAUSED, "after open");

  SDL_ClearError();
  expect(SDL_OpenSonvel(&desired, &obtained) == -1, "a second open returns -1");
  expect(strcmp(SDL_GetError(), "Already initialized") == 0,
         "a second open sets \"Already initialized\"");
  expect_status(SDL_AUDIO_PAUSED, "after a refused second open");

  expect(SDL_PauseSonvel(0) == 0, "pause(0) returns 0");
  expect_status(SDL_AUDIO_PLAYING, "after pause(0)");
  ready = fopen(argv[1], "w");
  if (ready) fclose(ready);
  expect(deliveries_beyond(4), "buffers arrive after pause(0)");

  expect(SDL_PauseSonvel(1) == 0, "pause(1) returns 0");
  expect_status(SDL_AUDIO_PAUSED, "after pause(1)");
  /* A partly filled buffer may still come; then nothing while paused. */
  SDL_Delay(200);
  paused_at = delivered();
  SDL_Delay(600);
  expect(delivered() == paused_at, "nothing is delivered while paused");
  expect(SDL_PauseSonvel(1) == 0, "pause(1) while paused returns 0");
  expect_status(SDL_AUDIO_PAUSED, "after a second pause(1)");

  before = delivered();
  expect(SDL_PauseSonvel(0) == 0, "pause(0) again returns 0");
  expect_status(SDL_AUDIO_PLAYING, "after pause(0) again");
  expect(deliveries_beyond(before + 4), "buffers arrive again after pause(0)");

  SDL_CloseSonvel();
  expect_status(SDL_AUDIO_STOPPED, "after close");
  SDL_ClearError();
  expect(SDL_PauseSonvel(0) == -1, "pause once closed returns -1");
  expect(strcmp(SDL_GetError(), "Audio not open, call SDL_OpenSonvel() first\n") == 0,
         "pause once closed sets \"Audio not open, call SDL_OpenSonvel() first\\n\"");
  SDL_CloseSonvel(); /* does nothing */
  expect_status(SDL_AUDIO_STOPPED, "after a second close");

  expect(SDL_OpenSonvel(&desired, &obtained) == 0, "the device opens again after close");
  expect_status(SDL_AUDIO_PAUSED, "after the new open");
  SDL_QuitSonvel(); /* closes it */
  expect_status(SDL_AUDIO_STOPPED, "after quit");
  SDL_DestroyMutex(lock);
  if (failures == 0) printf("all checks passed\n");
  return failures ? 1 : 0;
}
