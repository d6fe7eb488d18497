/* What the Windows check programs share: a failed check printed and counted, and a bounded
 * wait for a count to grow.  Plain C, header only. */
#ifndef SONVEL_WINDOWS_CHECKS_H
#define SONVEL_WINDOWS_CHECKS_H

#include "SDL.h"

#include <stdio.h>

static int failures;

static void expect(int ok, const char *what) {
  if (ok) return;
  printf("failed: %s\n", what);
  failures++;
}

/* Waits, for 10 s at most, until count() is more than `than`. */
static int count_beyond(long (*count)(void), long than) {
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    if (count() > than) return 1;
    SDL_Delay(10);
  }
  return 0;
}

#endif
