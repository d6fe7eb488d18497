// The sound server's client library, loaded when first wanted: a machine without it still
// records through ALSA, and the library's package needs nothing of it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_PLATFORM_PULSE_LIBRARY_H
#define SONVEL_PLATFORM_PULSE_LIBRARY_H

#include <atomic>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

namespace sonvel_platform {

// Every call of the client library the layer makes.
#define SONVEL_PULSE_CALLS(X)                                                                   \
  X(pa_mainloop_new)                                                                            \
  X(pa_mainloop_free)                                                                           \
  X(pa_mainloop_get_api)                                                                        \
  X(pa_mainloop_prepare)                                                                        \
  X(pa_mainloop_poll)                                                                           \
  X(pa_mainloop_dispatch)                                                                       \
  X(pa_context_new)                                                                             \
  X(pa_context_unref)                                                                           \
  X(pa_context_connect)                                                                         \
  X(pa_context_disconnect)                                                                      \
  X(pa_context_get_state)                                                                       \
  X(pa_context_errno)                                                                           \
  X(pa_context_set_state_callback)                                                              \
  X(pa_context_get_source_info_by_name)                                                         \
  X(pa_operation_unref)                                                                         \
  X(pa_channel_map_init_extend)                                                                 \
  X(pa_stream_new)                                                                              \
  X(pa_stream_unref)                                                                            \
  X(pa_stream_connect_record)                                                                   \
  X(pa_stream_disconnect)                                                                       \
  X(pa_stream_get_state)                                                                        \
  X(pa_stream_set_state_callback)                                                               \
  X(pa_stream_peek)                                                                             \
  X(pa_stream_readable_size)                                                                    \
  X(pa_stream_set_moved_callback)                                                               \
  X(pa_stream_drop)                                                                             \
  X(pa_stream_cork)                                                                             \
  X(pa_stream_flush)

struct PulseApi {
#define SONVEL_PULSE_MEMBER(name) decltype(&::name) name;
  SONVEL_PULSE_CALLS(SONVEL_PULSE_MEMBER)
#undef SONVEL_PULSE_MEMBER
};

// The client library's calls, loaded at the first use and kept for the rest of the process;
// null when it is not installed (or lacks a call).  Any thread.
const PulseApi *pulse_api();

// Around fork (fork.cpp): a load, or the library's one-time set-up, under way ends first.
void pulse_before_fork();
void pulse_after_fork();
// In a child whose loader may be half changed: a library not loaded yet is never loaded
// (pulse_api() answers null).  Called only from the child's fork hook.
void pulse_refuse_loading();


} // namespace sonvel_platform

#endif
