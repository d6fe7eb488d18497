// Reads a recorded counting ramp (as Feeder::ramp writes it) back frame by frame, telling
// apart what a clocked server does on its own from faults: silence before the ramp, and runs
// of silence it inserts when the feeder comes late, after which the ramp goes on with no
// frame lost.  Anything else that breaks the ramp (a frame lost, repeated or damaged) is a
// break.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_RAMP_CHECK_H
#define SONVEL_TEST_RAMP_CHECK_H

#include "pulse_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonvel_test {

enum class RampStart {
  at_zero,  // the ramp as a new feeder writes it: look for ramp frame 0
  anywhere, // the first ramp frame, whatever its number (a recording resumed mid-ramp)
};

struct RampReport {
  long start = -1;               // the frame where the ramp begins, -1 if none was found
  long first_value = -1;         // the ramp frame number found there (modulo the ramp's period)
  bool only_silence_before = true; // every frame before `start` is silence
  uint64_t ramp_frames = 0;      // ramp frames from `start` on
  uint64_t inserted_silence = 0; // silent frames inside the ramp, after which it went on
  uint64_t silence_runs = 0;     // how many such runs
  uint64_t trailing_silence = 0; // silent frames after the last ramp frame
  long first_break = -1;         // the first frame that breaks the ramp, or -1
  uint64_t breaks = 0;
  long last_value = -1;          // the number of the last ramp frame

  bool unbroken() const { return start >= 0 && first_break < 0; }
  // One line for a failure message.
  std::string describe() const;
};

RampReport read_ramp(const std::vector<uint8_t> &bytes, const ServerOptions &shape,
                     RampStart from = RampStart::at_zero);

} // namespace sonvel_test

#endif
