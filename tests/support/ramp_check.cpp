// Reading a recorded ramp back: see ramp_check.h.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "ramp_check.h"

namespace sonvel_test {

namespace {

struct Shape {
  bool eight_bit;
  unsigned channels;
  size_t frame_bytes() const { return (eight_bit ? 1 : 2) * size_t(channels); }
  long period() const { return eight_bit ? 256 : long(65536 / channels); }

  // The ramp frame number a frame carries, or -1 when its channels disagree.
  long value(const uint8_t *f) const {
    if (eight_bit) {
      for (unsigned c = 1; c < channels; ++c)
        if (f[c] != f[0]) return -1;
      return f[0];
    }
    auto sample = [f](unsigned c) { return unsigned(f[2 * c]) | unsigned(f[2 * c + 1]) << 8; };
    const unsigned first = sample(0);
    if (first % channels) return -1;
    for (unsigned c = 1; c < channels; ++c)
      if (sample(c) != ((first + c) & 0xffff)) return -1;
    return long(first / channels);
  }

  bool silent(const uint8_t *f) const {
    for (size_t i = 0; i < frame_bytes(); ++i)
      if (f[i] != (eight_bit ? 0x80 : 0)) return false;
    return true;
  }
};

} // namespace

std::string RampReport::describe() const {
  return "ramp from frame " + std::to_string(start) + " (number " + std::to_string(first_value) +
         "), " + std::to_string(ramp_frames) + " ramp frames, " + std::to_string(breaks) +
         " breaks (first at frame " + std::to_string(first_break) + "), " +
         std::to_string(inserted_silence) + " frames of silence inserted in " +
         std::to_string(silence_runs) + " runs, " + std::to_string(trailing_silence) +
         " silent at the end" + (only_silence_before ? "" : ", not only silence before the ramp");
}

RampReport read_ramp(const std::vector<uint8_t> &bytes, const ServerOptions &options,
                     RampStart from) {
  const Shape shape{options.format == "u8", options.channels};
  const size_t fb = shape.frame_bytes();
  const long frames = long(bytes.size() / fb);
  auto at = [&](long i) { return bytes.data() + size_t(i) * fb; };
  auto next_of = [&](long v) { return (v + 1) % shape.period(); };
  RampReport r;

  // The ramp begins where a frame is followed by its successor: silence never is.  Ramp
  // frame 0 of a mono 16-bit ramp looks like silence; the test on its successor finds it.
  for (long i = 0; i + 1 < frames; ++i) {
    const long v = shape.value(at(i));
    if (v < 0 || (from == RampStart::at_zero && v != 0)) continue;
    if (shape.value(at(i + 1)) == next_of(v)) {
      r.start = i;
      r.first_value = v;
      break;
    }
  }
  if (r.start < 0) return r;
  for (long i = 0; i < r.start; ++i)
    if (!shape.silent(at(i))) r.only_silence_before = false;

  long expected = r.first_value;
  long silence = 0; // the current run of silence inside the ramp
  for (long i = r.start; i < frames; ++i) {
    const long v = shape.value(at(i));
    if (v == expected) {
      if (silence) {
        r.inserted_silence += uint64_t(silence);
        ++r.silence_runs;
        silence = 0;
      }
      ++r.ramp_frames;
      r.last_value = v;
      expected = next_of(v);
      continue;
    }
    if (shape.silent(at(i))) {
      ++silence;
      continue;
    }
    // Lost, repeated or damaged frames: count once and go on from the frame found.
    if (r.first_break < 0) r.first_break = i;
    ++r.breaks;
    if (silence) {
      r.inserted_silence += uint64_t(silence);
      ++r.silence_runs;
      silence = 0;
    }
    if (v >= 0) {
      ++r.ramp_frames;
      r.last_value = v;
      expected = next_of(v);
    }
  }
  r.trailing_silence = uint64_t(silence);
  return r;
}

} // namespace sonvel_test
