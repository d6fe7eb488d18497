// The buffer return queue: a ring that carries emptied buffers from the device's completion
// callback to the queue thread, which gives them back to the device.  Private to the
// library; the wave-input driver starts it at open, with room for every header it queues,
// and stops it at close.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_QUEUE_H
#define SONVEL_QUEUE_H

#ifdef _WIN32
#include <windows.h>

#include <mmsystem.h> // needs the types of windows.h before it
#else
#include "wavein_api.h"
#endif

#include <chrono>
#include <cstdint>

// One buffer on its way back to the device.  An entry whose header is null is the stop
// entry: it ends the queue thread.
struct QueueEntry {
  HWAVEIN device;
  WAVEHDR *header;
};

// The most entries the ring holds.  A power of two, so that a counter's slot (the counter
// modulo this) runs on unbroken when the counter wraps after 2^32 entries.
constexpr std::uint32_t queue_slots = 64;
static_assert((queue_slots & (queue_slots - 1)) == 0, "the ring's size must divide 2^32");

// Entries ever pushed and ever taken.  They start at 0 when the library is loaded and are
// never reset; the slot of the next push (take) is put_count (take_count) modulo
// queue_slots.  Guarded by the queue's lock while the queue runs; equal whenever it is
// stopped, when a test may set both.
extern std::uint32_t put_count;
extern std::uint32_t take_count;

// Creates the lock and both semaphores (the free one counting `entries` slots, at most
// queue_slots), opens the gate and starts the queue thread.  The thread is woken once
// `wake_at` entries wait (1: for each one; at once for the stop entry, and for every entry
// once the gate is closed), and then gives back all that wait: a device that keeps what it
// records while it has no buffer need not get each one back at once.  0 on success.  -1
// when any of them cannot be made, with SDL's error string set ("Couldn't create queue
// thread!\n" for the thread); nothing is left behind then.
// Called only from the application's thread, while the queue is stopped.
int queue_start(std::uint32_t entries = 2, std::uint32_t wake_at = 1);

// Sets how many entries waiting wake the queue thread (as queue_start's `wake_at`, at most
// the entries it allowed), from the next push on.  Does nothing when the queue is stopped.
// Called only from the application's thread.
void queue_wake_at(std::uint32_t wake);

// Pushes the stop entry, waits for the queue thread to end and destroys the lock and the
// semaphores.  Entries pushed before it are taken first.  Does nothing when the queue is
// stopped.  Called only from the application's thread.
void queue_stop();

// Ends the queue thread as queue_stop does, but leaves the lock and the semaphores, so that
// pushes still find them.  False when the thread was not running (or another caller ended
// it first).  Any thread but the queue thread; the one use besides queue_stop is on the
// device's callback thread, inside the application's callback, as the process ends.
bool queue_end_thread();

// Adds one entry; blocks while the ring holds as many entries as queue_start allowed.
// Runs on the device's callback thread, or on a thread inside a wave-input call that
// delivers its buffers there.
void queue_push(HWAVEIN device, WAVEHDR *header);

// Closes the gate: from its return on, the queue thread gives no buffer back to the device,
// and any waveInAddBuffer it had begun has returned.  Entries are still taken, so pushes go
// on working until the stop.  queue_start opens the gate again.  Does nothing when the queue
// is stopped.  Called only from the application's thread.
void queue_close_gate();

// Waits until `count` buffers are out of the device's hands for good since the last start:
// taken off the ring behind the closed gate, or refused by the device when the queue thread
// gave them back.  True when they are, false after `bound`.
// Called only from the application's thread, after queue_close_gate.
bool queue_wait_returned(std::uint32_t count, std::chrono::milliseconds bound);

// In the child of a fork: forgets the queue without a wait, a push or a look at its lock and
// semaphores (its thread is the parent's, and may have held them), and leaves the queue
// stopped; a start makes new ones.  The parent's objects are kept, never used again.
// Called only on the child's one thread, right after the fork.
void queue_forget_after_fork();

#endif
