/* An ALSA PCM plugin for the tests: a capture device whose start takes a while, as a slow
 * sound server's does.  Each start sleeps SONVEL_DELAYED_START_MS milliseconds (read at the
 * start), then counts itself in `sonvel_delayed_starts`; each drop sleeps
 * SONVEL_DELAYED_STOP_MS; frames are silence, paced by the
 * clock.  A configuration names it with `pcm_type.sonvel_delayed { lib "PATH" }` and
 * `pcm.!default { type sonvel_delayed }`.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Starts completed since the plugin was loaded.  Read by the tests. */
__attribute__((visibility("default"))) volatile int sonvel_delayed_starts = 0;

/* State of one open capture handle. The plugin struct is embedded, and its private_data points
   back here, so the callbacks can reach the timer and the start time; delayed_close frees the
   whole block. */
struct delayed {
  snd_pcm_ioplug_t io;
  int timer;
  struct timespec since;
  int running;
};

/* Subtracting nanoseconds after scaling the seconds handles the borrow: from 1.9 s to 2.1 s gives
   1000000000 + 100000000 - 900000000 = 200000000. */
static uint64_t ns_since(const struct timespec *t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)(now.tv_sec - t->tv_sec) * 1000000000u + (uint64_t)now.tv_nsec -
         (uint64_t)t->tv_nsec;
}

/* Turned on, the timer first fires one period from now and then once per period: 1024 frames at
   48000 Hz give 21333333 ns. Turned off, the zeroed spec disarms it. */
static void arm(struct delayed *d, int on) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on) {
    const uint64_t ns = (uint64_t)d->io.period_size * 1000000000u / d->io.rate;
    spec.it_interval.tv_sec = spec.it_value.tv_sec = (time_t)(ns / 1000000000u);
    spec.it_interval.tv_nsec = spec.it_value.tv_nsec = (long)(ns % 1000000000u);
  }
  timerfd_settime(d->timer, 0, &spec, NULL);
}

static int delayed_start(snd_pcm_ioplug_t *io) {
  struct delayed *d = io->private_data;
  const char *ms = getenv("SONVEL_DELAYED_START_MS");
  if (ms) usleep((useconds_t)atoi(ms) * 1000);
  /* Taken after the sleep, so the delay does not count as recorded frames. */
  clock_gettime(CLOCK_MONOTONIC, &d->since);
  d->running = 1;
  arm(d, 1);
  /* Counted last, so a test that sees the new count knows that the timer is already armed. */
  __atomic_add_fetch(&sonvel_delayed_starts, 1, __ATOMIC_SEQ_CST);
  return 0;
}

static int delayed_stop(snd_pcm_ioplug_t *io) {
  struct delayed *d = io->private_data;
  const char *ms = getenv("SONVEL_DELAYED_STOP_MS");
  if (ms) usleep((useconds_t)atoi(ms) * 1000);
  /* Until the sleep ends the position keeps advancing and the timer keeps firing. */
  d->running = 0;
  arm(d, 0);
  return 0;
}

/* The position comes from elapsed time alone, wrapped to the buffer: 0.1 s at 44100 Hz is 4410
   frames, which is 314 in a buffer of 4096. */
static snd_pcm_sframes_t delayed_pointer(snd_pcm_ioplug_t *io) {
  struct delayed *d = io->private_data;
  if (!d->running) return 0;
  const uint64_t frames = ns_since(&d->since) * io->rate / 1000000000u;
  return (snd_pcm_sframes_t)(frames % io->buffer_size);
}

static snd_pcm_sframes_t delayed_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  return (snd_pcm_sframes_t)size;
}

/* Reading the timer also clears it, so periods missed since the last read collapse into one
   POLLIN, and a wake-up without an expiry reports no event. */
static int delayed_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                           unsigned short *revents) {
  struct delayed *d = io->private_data;
  uint64_t ticks;
  (void)pfd;
  (void)nfds;
  *revents = read(d->timer, &ticks, sizeof ticks) == (ssize_t)sizeof ticks ? POLLIN : 0;
  return 0;
}

static int delayed_close(snd_pcm_ioplug_t *io) {
  struct delayed *d = io->private_data;
  close(d->timer);
  free(d);
  return 0;
}

static const snd_pcm_ioplug_callback_t delayed_callbacks = {
    .start = delayed_start,
    .stop = delayed_stop,
    .pointer = delayed_pointer,
    .transfer = delayed_transfer,
    .close = delayed_close,
    .poll_revents = delayed_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(sonvel_delayed) {
  (void)root;
  (void)conf;
  /* Refused before anything is allocated, so there is nothing to undo. */
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  struct delayed *d = calloc(1, sizeof *d);
  if (!d) return -ENOMEM;
  /* Non-blocking, because delayed_revents reads it even when no period has elapsed and must not
     stall there. */
  d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (d->timer < 0) {
    free(d);
    return -errno;
  }
  d->io.version = SND_PCM_IOPLUG_VERSION;
  d->io.name = "delayed start";
  d->io.callback = &delayed_callbacks;
  d->io.private_data = d;
  /* Callers that poll the PCM wait on the timer, which turns readable once per period while
     running. */
  d->io.poll_fd = d->timer;
  d->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
  /* No PCM exists yet to call delayed_close, so the timer and the block are released by hand. */
  if (err < 0) {
    close(d->timer);
    free(d);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
    /* Deleting closes the PCM, which runs delayed_close; releasing the timer or the block here as
       well would free them twice. */
    snd_pcm_ioplug_delete(&d->io);
    return err;
  }
  *pcmp = d->io.pcm;
  return 0;
}
SND_PCM_PLUGIN_SYMBOL(sonvel_delayed);
