// The layer in a shared object of its own, with two calls exported, for the test that loads
// and unloads it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "wavein_api.h"

#include <cstring>
#include <ctime>

namespace {

void CALLBACK ignore(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

} // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned sonvel_module_count(void) {
  return waveInGetNumDevs();
}

// Opens the default input, records for `ms` milliseconds into two buffers, and closes it;
// the open's result.
__attribute__((visibility("default"))) unsigned sonvel_module_record(unsigned ms) {
  WAVEFORMATEX f;
  std::memset(&f, 0, sizeof f);
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 44100;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 88200;
  HWAVEIN h;
  const MMRESULT rc = waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&ignore), 0,
                                 CALLBACK_FUNCTION);
  if (rc != MMSYSERR_NOERROR) return rc;
  static char areas[2][4096];
  WAVEHDR headers[2];
  for (int i = 0; i < 2; ++i) {
    std::memset(&headers[i], 0, sizeof headers[i]);
    headers[i].lpData = areas[i];
    headers[i].dwBufferLength = sizeof areas[i];
    waveInPrepareHeader(h, &headers[i], sizeof(WAVEHDR));
    waveInAddBuffer(h, &headers[i], sizeof(WAVEHDR));
  }
  waveInStart(h);
  struct timespec pause = {0, long(ms) * 1000000};
  nanosleep(&pause, nullptr);
  waveInReset(h);
  waveInClose(h);
  return rc;
}

} // extern "C"
