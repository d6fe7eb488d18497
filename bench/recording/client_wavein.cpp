// Benchmark client: the wave-input layer on its own, used as the capture driver uses it: two
// 256-frame buffers, each given back to the device from a thread of its own once the
// callback has noted it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "client.h"
#include "wavein_loop.h"

namespace {

bench::Recorder recorder;

} // namespace

int main(int argc, char **argv) {
  bench::WaveInLoop loop(44100, 256, [](const WAVEHDR &h) {
    recorder.note(reinterpret_cast<const std::int16_t *>(h.lpData), h.dwBytesRecorded / 2);
  });
  if (!loop.start()) return 1;
  recorder.run(bench::window_seconds(argc, argv));
  loop.stop();
  recorder.dump();
  return 0;
}
