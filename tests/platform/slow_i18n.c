/* Preloaded into a test program: the sound server's client library's one-time set-up (it
 * binds its translations' domain once, under a lock of its own) takes 50 ms, so that a fork
 * made meanwhile lands inside it.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>

__attribute__((visibility("default"))) char *bindtextdomain(const char *domain,
                                                            const char *dir) {
  char *(*real)(const char *, const char *) =
      (char *(*)(const char *, const char *))dlsym(RTLD_NEXT, "bindtextdomain");
  if (domain && strncmp(domain, "pulse", 5) == 0) {
    const struct timespec slow = {0, 50 * 1000 * 1000};
    nanosleep(&slow, NULL);
  }
  return real ? real(domain, dir) : NULL;
}
