// Which SDL 1.2 the tests run against, where the two differ in what a test can see.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_SDL_FLAVOUR_H
#define SONVEL_TEST_SDL_FLAVOUR_H

#include "SDL.h"

namespace sonvel_test {

// True under classic SDL 1.2 (1.2.15 and before) rather than the compatibility layer over
// SDL 2 (1.2.50 and later).
inline bool classic_sdl() {
  const SDL_version *v = SDL_Linked_Version();
  return v->major == 1 && v->minor == 2 && v->patch < 50;
}

// The compatibility layer keeps an error string for every thread; classic SDL 1.2 shares
// one among all threads it did not create.
inline bool error_string_per_thread() { return !classic_sdl(); }

} // namespace sonvel_test

#endif
