// The switches of wavein_test_hooks.h, over the layer's seam (TestSeam in platform/layer.h).
// Built only into the tests' variant of the layer; the library has none of this.
//
// A late reset keeps the front buffer here, off the device's queue, and a timer of its own
// wakes the device's callback thread once the buffer is due: the thread waits as it does in
// the library, with no timer of its own.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"
#include "wavein_test_hooks.h"

#include <chrono>
#include <thread>
#include <unordered_map>

namespace sonvel_platform {
namespace {

std::atomic<unsigned> late_reset_ms{0};
std::atomic<bool> pulse_hidden{false};

// A front buffer a reset kept, its bytes, and when it is due.
struct Kept {
  WAVEHDR *header = nullptr;
  DWORD bytes = 0;
  int64_t due_ms = 0;
};
// Guarded by `layer_lock`; an entry goes before its device's record is freed.  Never
// destroyed: a callback thread may outlive the static destructors.
std::unordered_map<Device *, Kept> &kept = *new std::unordered_map<Device *, Kept>;

void reset_taken(Device *d) {
  const unsigned delay_ms = late_reset_ms.load();
  if (delay_ms == 0 || !d->running || d->queue.empty() || kept.count(d)) return;
  // Kept by the device for a while, as the Windows platform's reset does with the buffer its
  // device thread has taken; it stays in the device's hands (WHDR_INQUEUE).
  const Kept k{d->queue.front(), d->front_bytes, now_ms() + delay_ms};
  kept[d] = k;
  d->queue.pop_front();
  d->front_bytes = 0;
  // Wakes the thread once it is due, should the device still keep it.
  std::thread([d, due = k.due_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(due - now_ms() + 1));
    std::lock_guard<std::mutex> hold(layer_lock);
    if (kept.count(d)) wake(d->wake_fd);
  }).detach();
}

WAVEHDR *take_kept(Device *d) {
  auto it = kept.find(d);
  if (it == kept.end()) return nullptr;
  WAVEHDR *h = it->second.header;
  mark_done(h, it->second.bytes);
  kept.erase(it);
  return h;
}

// Hands back the buffer a reset kept, once it is due, or before a close.
void before_commands(Device *d) {
  WAVEHDR *h;
  {
    std::lock_guard<std::mutex> hold(layer_lock);
    auto it = kept.find(d);
    if (it == kept.end() || (now_ms() < it->second.due_ms && d->command != Command::close))
      return;
    h = take_kept(d);
  }
  deliver(d, WIM_DATA, h);
}

bool library_hidden() { return pulse_hidden.load(); }

constexpr TestSeam seam{reset_taken, before_commands, take_kept, library_hidden};

// Set before main, so that no device exists yet.
const bool installed = (test_seam = &seam, true);

} // namespace
} // namespace sonvel_platform

extern "C" {

void sonvel_wavein_late_reset(unsigned delay_ms) { sonvel_platform::late_reset_ms = delay_ms; }

unsigned sonvel_wavein_openings_pending(void) { return sonvel_platform::opens_unfinished(); }

void sonvel_wavein_hide_pulse_library(int hidden) { sonvel_platform::pulse_hidden = hidden != 0; }

} // extern "C"
