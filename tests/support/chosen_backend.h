// SONVEL_BACKEND set for the life of an object, and put back as it was after: for the tests
// of what only one of the layer's ways to the sound has (ALSA's own PCMs, its plugins).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_CHOSEN_BACKEND_H
#define SONVEL_TEST_CHOSEN_BACKEND_H

#include "pulse_server.h"

#include <cstdlib>
#include <cstring>

namespace sonvel_test {

class ChosenBackend {
public:
  explicit ChosenBackend(const char *value) { pointing_.point(value); } // null: unset
  ~ChosenBackend() { pointing_.restore(); }
  ChosenBackend(const ChosenBackend &) = delete;
  ChosenBackend &operator=(const ChosenBackend &) = delete;

private:
  detail::EnvironmentPointing pointing_{"SONVEL_BACKEND"};
};

// Whether this run sends the layer to ALSA only (SONVEL_BACKEND=alsa).
inline bool alsa_backend_chosen() {
  const char *value = std::getenv("SONVEL_BACKEND");
  return value && std::strcmp(value, "alsa") == 0;
}

} // namespace sonvel_test

#endif
