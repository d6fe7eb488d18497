// Benchmark client: PortAudio on ALSA's "default" device, the same request.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "client.h"

#include <cstring>
#include <portaudio.h>

namespace {
// PortAudio calls callback with each buffer, which passes the samples to this recorder while main
// waits out the window in Recorder::run. The recorder is global because the stream is opened
// without user data. The stream is stopped and closed before dump reads the notes.
bench::Recorder recorder;

int callback(const void *input, void *, unsigned long frames, const PaStreamCallbackTimeInfo *,
             PaStreamCallbackFlags, void *) {
  if (input) recorder.note(static_cast<const std::int16_t *>(input), static_cast<unsigned>(frames));
  return paContinue;
}
} // namespace

int main(int argc, char **argv) {
  if (Pa_Initialize() != paNoError) return 1;
  PaDeviceIndex device = Pa_GetDefaultInputDevice();
  // The default input is only the fallback: an input device named exactly "default" replaces it,
  // the last one if several match.
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
    if (info && info->maxInputChannels > 0 && std::strcmp(info->name, "default") == 0) device = i;
  }
  if (device == paNoDevice) return 1;
  PaStreamParameters in{};
  in.device = device;
  in.channelCount = 1;
  in.sampleFormat = paInt16;
  in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
  PaStream *stream = nullptr;
  if (Pa_OpenStream(&stream, &in, nullptr, 44100, 256, paNoFlag, callback, nullptr) != paNoError)
    return 1;
  Pa_StartStream(stream);
  recorder.run(bench::window_seconds(argc, argv));
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();
  recorder.dump();
  return 0;
}
