// The driver table of the front-end tests: three recording test drivers instead of the
// wave-input driver.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "test_drivers.h"

namespace test_drivers {

std::vector<std::string> calls;
int init_result[3];
int open_result;
const SDL_AudioSpec *last_desired;
SDL_AudioSpec *last_obtained;

void reset() {
  calls.clear();
  init_result[0] = -1; // the first driver is never usable unless a test says so
  init_result[1] = 0;
  init_result[2] = 0;
  open_result = 0;
  last_desired = nullptr;
  last_obtained = nullptr;
}

namespace {

void record(const char *entry, int index, const std::string &args = "") {
  calls.push_back(std::string(entry) + " " + std::to_string(index) + args);
}

template <int Index> int init() {
  record("init", Index);
  return init_result[Index];
}

template <int Index> void quit() { record("quit", Index); }

template <int Index> int open(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  record("open", Index);
  last_desired = desired;
  last_obtained = obtained;
  if (open_result == 0) capture_status = SDL_AUDIO_PAUSED;
  return open_result;
}

template <int Index> void close() {
  record("close", Index);
  capture_status = SDL_AUDIO_STOPPED;
}

template <int Index> int pause(int pause_on) {
  record("pause", Index, " " + std::to_string(pause_on));
  capture_status = pause_on ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING;
  return 0;
}

template <int Index>
const InputDriver driver = {
    /* description */ "test driver",
    /* contact     */ "nobody@example.invalid",
    /* init        */ init<Index>,
    /* quit        */ quit<Index>,
    /* open        */ open<Index>,
    /* close       */ close<Index>,
    /* pause       */ pause<Index>,
};

} // namespace

} // namespace test_drivers

const InputDriver *const input_drivers[] = {&test_drivers::driver<0>, &test_drivers::driver<1>,
                                            &test_drivers::driver<2>, nullptr};
