// The library's end in its process, and the child of a fork, on Linux: the one place that
// handles each.  As the process ends (main returns, exit() on any thread) or the library is
// unloaded, the device is taken down before SDL and ALSA tear themselves down under the
// threads that use them; the child of a fork forgets the parent's device, whose threads it
// does not have, and may then init, open, record, close and quit like any process.
//
// Not on Windows: a Windows process ends its other threads before it unloads its DLLs, and a
// call to the device while the loader holds its lock can deadlock.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef _WIN32

#include "lifecycle.h"
#include "queue.h"
#include "sonvel_driver.h"
#include "wavein/wavein.h"

#include <pthread.h>

#include <chrono>

namespace {

// How long an exit() from inside the callback lets a call in progress on another thread
// settle: far longer than any call takes to reach its wait for the callback thread.
constexpr std::chrono::milliseconds call_settle{200};

// How long the process's end waits for another thread to release the lock pair (or for a
// callback to return) before it leaves the device open: a pair is held briefly.
constexpr std::chrono::milliseconds pair_settle{500};

// A shared library's destructors run after main has returned or exit() was called, and
// before those of the libraries it depends on: SDL and ALSA still work here.  Runs on the
// thread that ends the process, while the application's other threads still run.
__attribute__((destructor)) void take_down_before_dependencies() {
  if (inside_app_callback()) {
    // exit() from inside the callback: this thread is the device's callback thread, which
    // the device's close would wait for.  No call may begin any more; only the queue thread,
    // which would go on calling SDL, is ended; the device stays as it is, and no buffer is
    // freed.  A call begun on another thread either ends soon or waits for this very
    // callback for ever, inside the device's own record; it gets a moment to reach either,
    // before this library's own statics go.
    frontend_shut();
    queue_end_thread();
    frontend_settle(call_settle);
    return;
  }
  // A thread that keeps the lock pair: the device cannot be closed, so it is left as from
  // inside the callback, its queue thread ended.
  if (!frontend_take_down(pair_settle)) queue_end_thread();
}

// Runs in the child of a fork, on its one thread, before fork() returns there: each part
// forgets what the parent's threads own, the callers' side first.
void forget_parent_after_fork() {
  frontend_forget_after_fork();
  wavein_forget_after_fork();
  queue_forget_after_fork();
}

__attribute__((constructor)) void watch_forks() {
  pthread_atfork(nullptr, nullptr, forget_parent_after_fork);
}

} // namespace

#endif
