// Loading the sound server's client library at run time.
//
// Loaded once and never unloaded: nothing of it runs unless the layer calls it, and a library
// that pulls in as much as this one is not made to be unloaded.  The load holds a lock that a
// fork waits for, so that a child never inherits a load half done (the loader's and the
// allocator's locks held by a thread it does not have).
#include "pulse_library.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <new>

namespace sonvel_platform {

namespace {

std::mutex load_lock;                        // guards loading
std::atomic<const PulseApi *> table{nullptr}; // set once, under `load_lock`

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

} // namespace

#ifdef SONVEL_WAVEIN_TEST_HOOKS
std::atomic<bool> pulse_hidden{false};
#endif

// A failed load is tried again at the next use: it may have failed for want of a descriptor.
const PulseApi *pulse_api() {
#ifdef SONVEL_WAVEIN_TEST_HOOKS
  if (pulse_hidden) return nullptr;
#endif
  if (const PulseApi *api = table.load(std::memory_order_acquire)) return api;
  std::lock_guard<std::mutex> hold(load_lock);
  const PulseApi *api = table.load(std::memory_order_relaxed);
  if (!api) {
    api = load();
    table.store(api, std::memory_order_release);
  }
  return api;
}

void pulse_before_fork() { load_lock.lock(); }
void pulse_after_fork() { load_lock.unlock(); }

} // namespace sonvel_platform
