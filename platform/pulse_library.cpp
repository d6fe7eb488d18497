// Loading the sound server's client library at run time.
//
// Loaded once and never unloaded: nothing of it runs unless the layer calls it, and a library
// that pulls in as much as this one is not made to be unloaded.  The load, and the library's
// own one-time set-up right after it, hold a lock that a fork waits for, so that a child
// never inherits either half done (the loader's, the allocator's or the library's once-lock
// held by a thread it does not have).  A child forked after the set-up is one the library
// refuses: its first connection fails at once, and the layer goes to ALSA or "no device".
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_library.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <new>

namespace sonvel_platform {

namespace {

std::mutex load_lock;                        // guards loading and the one-time set-up
std::atomic<const PulseApi *> table{nullptr}; // set once, under `load_lock`
std::atomic<bool> set_up{false};              // set once, under `load_lock`
std::atomic<bool> refused{false};             // set in a child's fork hook: no load

const PulseApi *load() {
  void *lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto *api = new (std::nothrow) PulseApi;
  if (!api) return nullptr;
  bool complete = true;
#define SONVEL_PULSE_LOAD(name)                                                                 \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name));                         \
  complete = complete && api->name;
  SONVEL_PULSE_CALLS(SONVEL_PULSE_LOAD)
#undef SONVEL_PULSE_LOAD
  if (!complete) {
    delete api;
    return nullptr;
  }
  return api;
}

// Runs the library's one-time set-up (its translations' domain, bound under a once-lock of
// its own, and the note of the process it serves, made by its first context).  False when
// it could not: no loop could be made, for want of memory or a descriptor.  Caller holds
// `load_lock`.
bool first_use(const PulseApi &pa) {
  pa_mainloop *loop = pa.pa_mainloop_new();
  if (!loop) return false;
  if (pa_context *context =
          pa.pa_context_new(pa.pa_mainloop_get_api(loop), program_invocation_short_name))
    pa.pa_context_unref(context);
  pa.pa_mainloop_free(loop);
  return true;
}

} // namespace

// A failed load, or set-up, is tried again at the next use: it may have failed for want of
// a descriptor.  (The caller's own loop then fails the same way.)
const PulseApi *pulse_api() {
  if (set_up.load(std::memory_order_acquire)) return table.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(load_lock);
  const PulseApi *api = table.load(std::memory_order_relaxed);
  if (!api && refused.load(std::memory_order_relaxed)) return nullptr;
  if (!api) {
    api = load();
    table.store(api, std::memory_order_relaxed);
  }
  if (api && !set_up.load(std::memory_order_relaxed) && first_use(*api))
    set_up.store(true, std::memory_order_release);
  return api;
}

void pulse_before_fork() { load_lock.lock(); }
void pulse_after_fork() { load_lock.unlock(); }
void pulse_refuse_loading() { refused = true; }

} // namespace sonvel_platform
