// Loading the sound server's client library at run time.
//
// Loaded once and never unloaded: nothing of it runs unless the layer calls it, and a library
// that pulls in as much as this one is not made to be unloaded.  Two threads that load it at
// once both succeed; one table wins and the other is dropped.  No lock, so nothing for a fork
// to inherit held.
#include "pulse_library.h"

#include <atomic>
#include <dlfcn.h>
#include <new>

namespace sonvel_platform {

namespace {

std::atomic<const PulseApi *> table{nullptr};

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
  const PulseApi *api = load();
  if (!api) return nullptr;
  const PulseApi *none = nullptr;
  if (!table.compare_exchange_strong(none, api, std::memory_order_acq_rel)) {
    delete api; // another thread's table won
    api = none;
  }
  return api;
}

} // namespace sonvel_platform
