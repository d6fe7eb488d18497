// Test drivers for the front end: a table of three, whose inits can be told to fail and whose
// entries record what they were called with.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_DRIVERS_H
#define SONVEL_TEST_DRIVERS_H

#include "sonvel_driver.h"

#include <string>
#include <vector>

namespace test_drivers {

// What the test drivers were called with, in order: "init 0", "open 1", "pause 1 0", ...
// (entry, then the index of the driver in the table, then arguments).
extern std::vector<std::string> calls;
// Result of each driver's init, by index in the table (negative: cannot be used).
extern int init_result[3];
// Result the drivers' open gives; on 0 the driver marks the device open (paused).
extern int open_result;
// The last requests the open entries were given.
extern const SDL_AudioSpec *last_desired;
extern SDL_AudioSpec *last_obtained;

void reset();

} // namespace test_drivers

#endif
