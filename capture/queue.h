// The buffer return queue: a two-slot ring that carries emptied buffers from the device's
// completion callback to the queue thread, which gives them back to the device.  Private to
// the library; the wave-input driver starts it at open and stops it at close.
#ifndef SONVEL_QUEUE_H
#define SONVEL_QUEUE_H

#ifdef _WIN32
#include <windows.h>

#include <mmsystem.h> // needs the types of windows.h before it
#else
#include "wavein_api.h"
// In the child of a fork: forgets the queue without a wait or a push (its thread is the
// parent's), destroys the child's copies of the lock and the semaphores, and leaves the queue
// stopped.  The thread's record is kept but not freed: SDL frees it only when it joins the
// thread.  Called only on the child's one thread, right after the fork.
void queue_forget_after_fork();

#endif

#include <cstdint>

// One buffer on its way back to the device.  An entry whose header is null is the stop
// entry: it ends the queue thread.
struct QueueEntry {
  HWAVEIN device;
  WAVEHDR *header;
};

// Entries ever pushed and ever taken.  They start at 0 when the library is loaded and are
// never reset; the slot of the next push (take) is the lowest bit of put_count (take_count),
// so wrapping after 2^32 entries keeps the slot sequence unbroken.  Guarded by the queue's
// lock while the queue runs; equal whenever it is stopped, when a test may set both.
extern std::uint32_t put_count;
extern std::uint32_t take_count;

// Creates the lock and both semaphores, opens the gate and starts the queue thread.
// 0 on success.  -1 when any of them cannot be made, with SDL's error string set
// ("Couldn't create queue thread!\n" for the thread); nothing is left behind then.
// Called only from the application's thread, while the queue is stopped.
int queue_start();

// Pushes the stop entry, waits for the queue thread to end and destroys the lock and the
// semaphores.  Entries pushed before it are taken first.  Does nothing when the queue is
// stopped.  Called only from the application's thread.
void queue_stop();

// Adds one entry; blocks while both slots are full.  Runs on the device's callback thread.
void queue_push(HWAVEIN device, WAVEHDR *header);

// Closes the gate: from its return on, the queue thread gives no buffer back to the device,
// and any waveInAddBuffer it had begun has returned.  Entries are still taken, so pushes go
// on working until the stop.  queue_start opens the gate again.  Does nothing when the queue
// is stopped.  Called only from the application's thread.
void queue_close_gate();

// In the child of a fork: forgets the queue without a wait or a push (its thread is the
// parent's), destroys the child's copies of the lock and the semaphores, and leaves the queue
// stopped.  The thread's record is kept but not freed: SDL frees it only when it joins the
// thread.  Called only on the child's one thread, right after the fork.
void queue_forget_after_fork();

#endif
