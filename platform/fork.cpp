// Fork, handled in one place and registered once, when the library loads.
//
// Every lock of the layer is taken before a fork, so that the child never inherits one held
// by a thread it does not have; what cannot wait for a fork (an ALSA open, which may never
// return) makes the child refuse what would need it.  In the child, every open device becomes inherited (its
// calls answer at once and never talk to the parent's server connection), and no service
// thread runs: the child's first count or open starts one of its own.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"
#include "pipewire_library.h"
#include "pulse_library.h"

#include <pthread.h>

namespace sonvel_platform {

namespace {

// Lock order: `layer_lock`, then the service's lock, then the configuration's, then the
// server's client library's load, then PipeWire's.
void before_fork() {
  layer_lock.lock();
  service_before_fork();
  config_before_fork();
  pulse_before_fork();
  pipewire_before_fork();
}

void after_fork_in_parent() {
  pipewire_after_fork();
  pulse_after_fork();
  config_after_fork();
  service_after_fork_in_parent();
  layer_lock.unlock();
}

void after_fork_in_child() {
  pipewire_after_fork();
  pulse_after_fork();
  config_after_fork();
  // A thread of the parent was inside an ALSA open, which loads plugins: nothing more is
  // loaded in this process, neither a PCM's plugin nor a server's client library.
  if (service_after_fork_in_child()) {
    pulse_refuse_loading();
    pipewire_refuse_loading();
  }
  registry_after_fork_in_child();
  layer_lock.unlock();
}

__attribute__((constructor)) void watch_forks() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

} // namespace

} // namespace sonvel_platform
