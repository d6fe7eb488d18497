/* The counting ramp the test server is fed with, checked as it arrives: 16-bit sample k of
 * channel c is (k * channels + c) mod 65536, an 8-bit sample is the low 8 bits of its frame
 * number.  Shared by the Windows test programs; plain C, header only.
 *
 * Copyright (C) 2027 The SDL_sonvel developers.
 * SPDX-License-Identifier: Zlib
 */
#ifndef SONVEL_WINDOWS_RAMP_CHECK_H
#define SONVEL_WINDOWS_RAMP_CHECK_H

#include "SDL.h"

#include <stdio.h>

struct ramp_check {
  int channels, bytes; /* bytes per sample: 1 (AUDIO_U8) or 2 (AUDIO_S16LSB) */
  long frames;         /* frames received */
  long gaps;           /* breaks in the sequence */
  long lost;           /* frames missing at the breaks, modulo the ramp's period */
  long bad_frames;     /* frames whose channels do not belong together */
  long bad_lengths;    /* deliveries that are no whole number of frames */
  Uint32 next;         /* the frame value expected next */
  /* The first breaks, for the report: frames received before it, the value expected, the
   * value found, and the length in frames of the delivery it falls in. */
  struct {
    long at, expected, found, delivery;
  } first_gaps[4];
};

static void ramp_check_init(struct ramp_check *r, int channels, int bytes) {
  SDL_memset(r, 0, sizeof *r);
  r->channels = channels;
  r->bytes = bytes;
}

/* The ramp's frame values count modulo this. */
static Uint32 ramp_period(const struct ramp_check *r) {
  return r->bytes == 1 ? 256u : 65536u / (Uint32)r->channels;
}

static Uint32 ramp_sample(const struct ramp_check *r, const Uint8 *p) {
  return r->bytes == 1 ? p[0] : (Uint32)(p[0] | (p[1] << 8));
}

/* The frame value of one frame, or -1 when its channels do not belong together. */
static long ramp_frame(const struct ramp_check *r, const Uint8 *frame) {
  Uint32 first = ramp_sample(r, frame);
  int c;
  for (c = 1; c < r->channels; ++c) {
    Uint32 want = r->bytes == 1 ? first : ((first + (Uint32)c) & 0xFFFF);
    if (ramp_sample(r, frame + c * r->bytes) != want) return -1;
  }
  return r->bytes == 1 ? (long)first : (long)(first / (Uint32)r->channels);
}

/* Checks one delivery of len bytes. */
static void ramp_check_feed(struct ramp_check *r, const Uint8 *stream, int len) {
  int frame_bytes = r->channels * r->bytes, i;
  Uint32 period = ramp_period(r);
  if (len <= 0 || len % frame_bytes != 0) r->bad_lengths++;
  for (i = 0; i + frame_bytes <= len; i += frame_bytes) {
    long v = ramp_frame(r, stream + i);
    if (v < 0) {
      r->bad_frames++;
      continue;
    }
    if (r->frames > 0 && (Uint32)v != r->next) {
      if (r->gaps < (long)(sizeof r->first_gaps / sizeof r->first_gaps[0])) {
        r->first_gaps[r->gaps].at = r->frames;
        r->first_gaps[r->gaps].expected = (long)r->next;
        r->first_gaps[r->gaps].found = v;
        r->first_gaps[r->gaps].delivery = len / frame_bytes;
      }
      r->gaps++;
      r->lost += (long)(((Uint32)v + period - r->next) % period);
    }
    r->next = ((Uint32)v + 1) % period;
    r->frames++;
  }
}

/* Prints the first breaks, one line each. */
static void ramp_check_print_gaps(const struct ramp_check *r, FILE *out) {
  long n = r->gaps, i;
  if (n > (long)(sizeof r->first_gaps / sizeof r->first_gaps[0]))
    n = (long)(sizeof r->first_gaps / sizeof r->first_gaps[0]);
  for (i = 0; i < n; ++i)
    fprintf(out, "gap after frame %ld: expected %ld, found %ld, in a delivery of %ld frames\n",
            r->first_gaps[i].at, r->first_gaps[i].expected, r->first_gaps[i].found,
            r->first_gaps[i].delivery);
}

#endif
