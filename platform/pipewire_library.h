// PipeWire's client library, loaded when first wanted: a machine without it records through
// the sound server's protocol or ALSA, and the library's package needs nothing of it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_PLATFORM_PIPEWIRE_LIBRARY_H
#define SONVEL_PLATFORM_PIPEWIRE_LIBRARY_H

#include <mutex>
#include <pipewire/pipewire.h>

namespace sonvel_platform {

// Every call of the client library the layer makes that is a function of the library (the
// loop's, the core's and the registry's methods are reached through their objects).
#define SONVEL_PIPEWIRE_CALLS(X)                                                                \
  X(pw_init)                                                                                    \
  X(pw_loop_new)                                                                                \
  X(pw_loop_destroy)                                                                            \
  X(pw_context_new)                                                                             \
  X(pw_context_destroy)                                                                         \
  X(pw_context_get_data_loop)                                                                   \
  X(pw_data_loop_get_loop)                                                                      \
  X(pw_data_loop_stop)                                                                          \
  X(pw_context_connect)                                                                         \
  X(pw_core_disconnect)                                                                         \
  X(pw_proxy_destroy)                                                                           \
  X(pw_properties_new)                                                                          \
  X(pw_properties_set)                                                                          \
  X(pw_stream_new)                                                                              \
  X(pw_stream_destroy)                                                                          \
  X(pw_stream_add_listener)                                                                     \
  X(pw_stream_connect)                                                                          \
  X(pw_stream_dequeue_buffer)                                                                   \
  X(pw_stream_queue_buffer)                                                                     \
  X(pw_stream_set_active)                                                                       \
  X(pw_stream_flush)

struct PipeWireApi {
#define SONVEL_PIPEWIRE_MEMBER(name) decltype(&::name) name;
  SONVEL_PIPEWIRE_CALLS(SONVEL_PIPEWIRE_MEMBER)
#undef SONVEL_PIPEWIRE_MEMBER
};

// The client library's calls, loaded and set up at the first use and kept for the rest of
// the process; null when it is not installed (or lacks a call), and in a child made by fork
// from a process that loaded it.  Any thread.
const PipeWireApi *pipewire_api();

// Held around every call of the library that loads or unloads its plugins and modules, or
// starts or ends a thread (making and freeing a connection's context and loops, its stream):
// a fork waits for it, so that a child never inherits the loader's lock held.  Not held
// while waiting for the daemon.  Any thread.
std::unique_lock<std::mutex> pipewire_loading();

// Around fork (fork.cpp): a load, the library's one-time set-up, or a call that loads,
// under way ends first.
void pipewire_before_fork();
void pipewire_after_fork();
// In a child whose loader may be half changed: a library not loaded yet is never loaded.
// Called only from the child's fork hook.
void pipewire_refuse_loading();

} // namespace sonvel_platform

#endif
