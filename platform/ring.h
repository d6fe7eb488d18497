// The layer's own ring: frames taken from the PCM that wait for a buffer, oldest first.
// Header only, so that it can be tested on its own.  Not thread-safe: owned by one device's
// callback thread.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_PLATFORM_RING_H
#define SONVEL_PLATFORM_RING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sonvel_platform {

// When it is full the oldest frames make room (they are lost, as in an overrun).
struct Ring {
  std::vector<uint8_t> bytes;
  size_t frame_bytes = 0, capacity = 0; // capacity in frames
  size_t head = 0, count = 0;           // oldest frame, frames held

  void reset(size_t frames, size_t bytes_per_frame) {
    frame_bytes = bytes_per_frame;
    capacity = frames;
    bytes.assign(frames * bytes_per_frame, 0);
    clear();
  }
  void clear() { head = count = 0; }
  // Room for up to `want` frames after the newest, in one run; frees the oldest if needed.
  uint8_t *room(size_t want, size_t *run) {
    want = std::min(want, capacity);
    if (capacity - count < want) {
      const size_t drop = want - (capacity - count);
      head = (head + drop) % capacity;
      count -= drop;
    }
    const size_t tail = (head + count) % capacity;
    *run = std::min(want, capacity - tail);
    return bytes.data() + tail * frame_bytes;
  }
  void added(size_t frames) { count += frames; }
  // Lets the oldest frames go until at most `frames` are left.
  void keep_newest(size_t frames) {
    if (count <= frames) return;
    head = (head + count - frames) % capacity;
    count = frames;
  }
  // Moves up to `frames` of the oldest frames to `out`; the number moved.
  size_t take(uint8_t *out, size_t frames) {
    frames = std::min(frames, count);
    if (frames == 0) return 0;
    const size_t first = std::min(frames, capacity - head);
    std::memcpy(out, bytes.data() + head * frame_bytes, first * frame_bytes);
    std::memcpy(out + first * frame_bytes, bytes.data(), (frames - first) * frame_bytes);
    head = (head + frames) % capacity;
    count -= frames;
    return frames;
  }
};

} // namespace sonvel_platform

#endif
