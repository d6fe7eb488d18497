/* win_lock: SDL_LockSonvel and SDL_UnlockSonvel while recording: state the callback and the
 * application's thread both update under the pair is never seen half-updated; a nested hold
 * of 200 ms keeps the callback from running, and recording goes on after it; SDL's habit of
 * pausing under the pair (a start while playing, a halt, a start while paused) returns at
 * once and records as asked after the unlock.
 *   win_lock READY_FILE
 * Creates READY_FILE once recording has started (the runner starts feeding then); prints
 * each failed check and exits 0 only when none failed.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <stdio.h>

#include "SDL.h"
#include "SDL_sonvel.h"
#include "checks.h"

/* Updated by the callback and by main, under the lock pair only. */
static long first, second, deliveries;

/* Runs on the device's callback thread (or on main's, inside a halt or a close). */
static void on_samples(void *userdata, Uint8 *stream, int len) {
  (void)userdata;
  (void)stream;
  (void)len;
  ++first;
  SDL_Delay(0); /* a window for a reader that does not hold the pair */
  ++second;
  ++deliveries;
}

static long delivered(void) {
  long n;
  SDL_LockSonvel();
  n = deliveries;
  SDL_UnlockSonvel();
  return n;
}

/* Waits, for 10 s at most, until more than `than` buffers were delivered. */
static int deliveries_beyond(long than) { return count_beyond(delivered, than); }

/* lock; pause(pause_on); unlock, with a buffer filled meanwhile, so that its callback waits
 * for the pair: the pause returns within 200 ms and leaves the status as asked. */
static void pause_under_pair(int pause_on, const char *what) {
  Uint32 start, took;
  int result;
  char text[160];
  SDL_LockSonvel();
  SDL_Delay(30);
  start = SDL_GetTicks();
  result = SDL_PauseSonvel(pause_on);
  took = SDL_GetTicks() - start;
  SDL_UnlockSonvel();
  snprintf(text, sizeof text, "%s under the pair returns 0 within 200 ms (%d after %u ms)", what,
           result, (unsigned)took);
  expect(result == 0 && took < 200, text);
  snprintf(text, sizeof text, "%s under the pair leaves the status as asked", what);
  expect(SDL_GetSonvelStatus() == (pause_on ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING), text);
}

int main(int argc, char *argv[]) {
  SDL_AudioSpec desired;
  FILE *ready;
  long torn = 0, held_at, after_hold;
  int round;

  if (argc != 2) {
    printf("usage: win_lock READY_FILE\n");
    return 2;
  }
  desired = mono16_request(256, on_samples);
  if (SDL_InitSonvel() < 0 || SDL_OpenSonvel(&desired, NULL) < 0) {
    printf("open failed: %s\n", SDL_GetError());
    return 1;
  }
  expect(SDL_PauseSonvel(0) == 0, "pause(0) returns 0");
  ready = fopen(argv[1], "w");
  if (ready) fclose(ready);
  expect(deliveries_beyond(20), "buffers arrive");

  for (round = 0; round < 300; ++round) {
    SDL_LockSonvel();
    if (first != second) ++torn;
    first += 1000;
    SDL_Delay(0);
    second += 1000;
    SDL_UnlockSonvel();
    SDL_Delay(1);
  }
  expect(torn == 0, "the callback's pair of counts is never seen half-updated");

  SDL_LockSonvel();
  SDL_LockSonvel(); /* nests */
  SDL_Delay(20);    /* a callback already past its start ends */
  held_at = deliveries;
  SDL_UnlockSonvel(); /* still held once */
  SDL_Delay(200);
  after_hold = deliveries;
  SDL_UnlockSonvel();
  expect(after_hold == held_at, "no callback runs while the pair is held");
  expect(deliveries_beyond(after_hold), "recording goes on after the hold");

  pause_under_pair(0, "a start while playing");
  expect(deliveries_beyond(delivered()), "recording goes on after a start while playing");
  pause_under_pair(1, "a halt");
  SDL_Delay(100); /* the halt's partial buffer arrives */
  held_at = delivered();
  SDL_Delay(200);
  expect(delivered() == held_at, "no buffer after the halt");
  pause_under_pair(0, "a start while paused");
  expect(deliveries_beyond(delivered()), "recording goes on after a start while paused");

  expect(SDL_PauseSonvel(1) == 0, "pause(1) returns 0");
  SDL_CloseSonvel();
  SDL_QuitSonvel();
  if (failures == 0) printf("all checks passed\n");
  return failures ? 1 : 0;
}
