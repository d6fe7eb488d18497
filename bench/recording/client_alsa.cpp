// Benchmark client: the bare ALSA reader every other client is compared with: ALSA's default
// capture device, nonblocking, periods of 256 frames, woken through its poll descriptors.
// Options period=N, buffer=N and avail_min=N (frames) try other set-ups.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "client.h"

#include <alsa/asoundlib.h>
#include <poll.h>

// A reader thread gathers mono 16-bit samples into blocks of exactly 256 frames and hands each
// full block to the recorder, while the main thread times the window in Recorder::run. Once the
// window is over, done ends the reader, and the join comes before the close because the reader
// uses pcm until it returns. The notes are printed last, after the device has closed.
int main(int argc, char **argv) {
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return 1;
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  snd_pcm_hw_params_set_channels(pcm, hw, 1);
  unsigned rate = 44100;
  snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  snd_pcm_uframes_t period = bench::option(argc, argv, "period", 256);
  snd_pcm_uframes_t buffer = bench::option(argc, argv, "buffer", 1024);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (snd_pcm_hw_params(pcm, hw) < 0) return 1;
  // Zero, the fallback when the option is absent, leaves the software parameters as they are.
  if (const unsigned long avail_min = bench::option(argc, argv, "avail_min", 0)) {
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
    if (snd_pcm_sw_params(pcm, sw) < 0) return 1;
  }
  snd_pcm_start(pcm);

  bench::Recorder recorder;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::int16_t samples[256];
    unsigned have = 0;
    while (!done) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm, samples + have, 256 - have);
      if (n > 0) {
        // A read may return fewer frames than asked: 100 and then 156 make one note, timed when
        // the block fills.
        have += static_cast<unsigned>(n);
        if (have == 256) {
          recorder.note(samples, 256);
          have = 0;
        }
      } else if (n == -EAGAIN) {
        pollfd fds[8];
        const int count = snd_pcm_poll_descriptors(pcm, fds, 8);
        // The 100 ms limit lets the loop see done even when no frames arrive.
        poll(fds, static_cast<nfds_t>(count), 100);
        unsigned short revents;
        snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(count), &revents);
      } else if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
        break;
      }
    }
  });
  recorder.run(bench::window_seconds(argc, argv));
  done = true;
  reader.join();
  snd_pcm_close(pcm);
  recorder.dump();
  return 0;
}
