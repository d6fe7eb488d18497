// Loading PipeWire's client library at run time.
//
// Loaded once and never unloaded, as the sound server's: nothing of it runs unless the layer
// calls it.  Its one-time set-up (pw_init: its log, its plugins' registry, its translations)
// is process-wide but done once whoever asks, the program included, and the layer never
// undoes it nor changes the log it set.  The load and the set-up hold a lock that a fork
// waits for.  Unlike the server's library, this one does not refuse a forked child, whose
// copy of a connection, a loop or a lock held by a thread it lacks would block it: the layer
// refuses it itself, in every child of a process that loaded the library.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pipewire_library.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <unistd.h>

namespace sonvel_platform {

namespace {

std::mutex load_lock; // guards loading, the one-time set-up, and the calls that load
std::atomic<const PipeWireApi *> table{nullptr}; // set once, under `load_lock`
std::atomic<pid_t> loaded_by{0};                 // the process that loaded it
std::atomic<bool> refused{false};                // set in a child's fork hook: no load

const PipeWireApi *load() {
  void *lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto *api = new (std::nothrow) PipeWireApi;
  if (!api) return nullptr;
  bool complete = true;
#define SONVEL_PIPEWIRE_LOAD(name)                                                              \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name));                         \
  complete = complete && api->name;
  SONVEL_PIPEWIRE_CALLS(SONVEL_PIPEWIRE_LOAD)
#undef SONVEL_PIPEWIRE_LOAD
  if (!complete) {
    delete api;
    return nullptr;
  }
  api->pw_init(nullptr, nullptr);
  return api;
}

} // namespace

// A failed load is tried again at the next use: it may have failed for want of a descriptor.
const PipeWireApi *pipewire_api() {
  const PipeWireApi *api = table.load(std::memory_order_acquire);
  if (!api) {
    std::lock_guard<std::mutex> hold(load_lock);
    api = table.load(std::memory_order_relaxed);
    if (!api && refused.load(std::memory_order_relaxed)) return nullptr;
    if (!api) {
      api = load();
      if (!api) return nullptr;
      loaded_by.store(getpid(), std::memory_order_relaxed);
      table.store(api, std::memory_order_release);
    }
  }
  return loaded_by.load(std::memory_order_relaxed) == getpid() ? api : nullptr;
}

std::unique_lock<std::mutex> pipewire_loading() { return std::unique_lock<std::mutex>(load_lock); }

void pipewire_before_fork() { load_lock.lock(); }
void pipewire_after_fork() { load_lock.unlock(); }
void pipewire_refuse_loading() { refused = true; }

} // namespace sonvel_platform
