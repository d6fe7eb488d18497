// A device over its source: the callback thread that answers the application's commands,
// waits a start's `start_wait_ms` for sound from after it, fills the queued buffers from the
// layer's own ring and delivers the callbacks.  What differs between ALSA and the server's
// own protocol is behind the source's table (SourceOps); this file is the same for both.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"
#include "ring.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace sonvel_platform {

std::mutex layer_lock;

std::atomic<const TestSeam *> test_seam{nullptr};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

thread_local const Device *delivering = nullptr;

// Delivers WIM_OPEN and tells the opener, which waits for it.  The callback thread, first.
void announce_open(Device *d) {
  deliver(d, WIM_OPEN, nullptr);
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->opened = true;
  }
  d->changed.notify_all();
}

// Takes the command that waits, if any: a start marks the device running and empties `ring`
// (fresh sound); a stop or a reset halts it, empties the ring and takes the buffers it hands
// back.  A stop is done once taken: nobody waits for it.  Whatever the command, the buffers
// a stop took before are handed back first.  Without `layer_lock`.
Taken take_command(Device *d, Ring &ring) {
  Taken t;
  std::lock_guard<std::mutex> hold(layer_lock);
  if (d->abandoned) {
    t.abandoned = true;
    return t;
  }
  t.command = d->command;
  t.seq = d->command_seq;
  switch (t.command) {
  case Command::start:
    if (!d->running) {
      d->running = true;
      t.started = true;
      ring.clear(); // fresh sound: what the ring held from before goes
    }
    break;
  case Command::stop:
  case Command::reset:
    if (t.command == Command::reset)
      if (const TestSeam *seam = test_seam.load()) seam->reset_taken(d);
    d->running = false;
    ring.clear();
    t.back = take_returned(d, t.command == Command::reset);
    if (t.command == Command::stop) {
      d->command = Command::none;
      d->done_seq = t.seq;
    }
    break;
  case Command::close:
  case Command::none:
    break;
  }
  if (!d->stopped.empty()) { // taken by a stop whose command a start replaced
    t.back.insert(t.back.begin(), d->stopped.begin(), d->stopped.end());
    d->stopped.clear();
  }
  t.running = d->running;
  return t;
}

// Marks the command `seq` done and wakes the call that waits for it; a newer command posted
// meanwhile stays to be taken.
void command_done(Device *d, uint64_t seq) {
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    if (d->command_seq == seq) d->command = Command::none;
    d->done_seq = std::max(d->done_seq, seq);
  }
  d->changed.notify_all();
}

// Takes the application's command, if one waits, and does it.  False when the device closed
// or was given up.
bool take_commands(Device *d, Ring &ring) {
  const SourceOps &source = *d->source;
  if (const TestSeam *seam = test_seam.load()) seam->before_commands(d);
  Taken taken = take_command(d, ring);
  if (taken.abandoned) return false;
  source.steer(d->state, taken);
  if (taken.started) {
    // Sound that comes after the start returns is recorded, when the source answers in
    // time (a source being opened again included).
    const int64_t deadline = now_ms() + start_wait_ms;
    while (!source.started(d->state)) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      source.wait_start(d->state, int(left));
    }
  }
  for (WAVEHDR *h : taken.back)
    deliver(d, WIM_DATA, h);
  if (taken.command == Command::close) {
    source.close(d->state);
    deliver(d, WIM_CLOSE, nullptr);
  }
  if (taken.command != Command::none) command_done(d, taken.seq);
  return taken.command != Command::close;
}

} // namespace

void mark_done(WAVEHDR *h, DWORD bytes) {
  h->dwBytesRecorded = bytes;
  h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

std::vector<WAVEHDR *> take_returned(Device *d, bool all) {
  std::vector<WAVEHDR *> out;
  out.swap(d->stopped);
  if (!all) {
    if (!d->queue.empty() && d->front_bytes > 0) {
      mark_done(d->queue.front(), d->front_bytes);
      out.push_back(d->queue.front());
      d->queue.pop_front();
    }
  } else {
    bool first = true;
    for (WAVEHDR *h : d->queue) {
      mark_done(h, first ? d->front_bytes : 0);
      out.push_back(h);
      first = false;
    }
    d->queue.clear();
  }
  d->front_bytes = 0;
  return out;
}

size_t fill_buffers(Device *d, Ring &ring, std::vector<WAVEHDR *> &full, size_t none_waiting) {
  size_t need = none_waiting;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    while (d->running && !d->queue.empty()) {
      WAVEHDR *front = d->queue.front();
      const DWORD size = front->dwBufferLength / d->frame_bytes * d->frame_bytes;
      const size_t frames =
          ring.take(reinterpret_cast<uint8_t *>(front->lpData) + d->front_bytes,
                    (size - d->front_bytes) / d->frame_bytes);
      d->front_bytes += DWORD(frames * d->frame_bytes);
      if (d->front_bytes < size) {
        need = (size - d->front_bytes) / d->frame_bytes;
        break;
      }
      mark_done(front, size);
      d->queue.pop_front();
      d->front_bytes = 0;
      full.push_back(front);
    }
  }
  for (WAVEHDR *h : full)
    deliver(d, WIM_DATA, h);
  full.clear();
  return need;
}

void deliver(Device *d, UINT message, WAVEHDR *header) {
  const Device *outer = delivering;
  delivering = d;
  // A start waits for a callback under way within a bound only: it may wait for the caller.
  if (message == WIM_DATA) {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->delivering_since = now_ms();
  }
  d->proc(d->handle, message, d->instance, reinterpret_cast<DWORD_PTR>(header), 0);
  if (message == WIM_DATA) {
    std::lock_guard<std::mutex> hold(layer_lock);
    d->delivering_since = 0;
  }
  delivering = outer;
}

bool on_callback_thread(const Device *d) {
  return delivering == d || std::this_thread::get_id() == d->thread_id;
}

void wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n; // a full counter already wakes the thread
}

void drain_wake(int fd) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);
  (void)n; // nonblocking: the counter is reset or was already
}

void device_thread(Device *d) {
  const SourceOps &source = *d->source;
  void *state = d->state;
  Ring &ring = d->ring;
  const size_t frames = source.begin(state, d, &ring);
  ring.reset(frames, d->frame_bytes);
  announce_open(d);
  while (take_commands(d, ring) && source.pull(state) && source.wait(state)) {
  }
  bool abandoned;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    abandoned = d->abandoned;
  }
  source.end(state, abandoned);
}

} // namespace sonvel_platform
