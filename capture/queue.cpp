// The buffer return queue: the completion callback pushes each emptied buffer, the queue
// thread pops it and gives it back to the device, so that no wave-input call is made from
// inside the callback.  A gate lets close stop the hand-backs before it resets the device,
// and tells close when every buffer has come back for good.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "queue.h"

#include "SDL.h"

#include <condition_variable>
#include <mutex>
#include <new>

std::uint32_t put_count = 0;
std::uint32_t take_count = 0;

namespace {

QueueEntry slots[queue_slots];
SDL_mutex *queue_lock = nullptr; // guards slots, both counters and the three below
SDL_sem *queue_filled = nullptr; // wakes of the queue thread; starts at 0
SDL_sem *queue_free = nullptr;   // free slots; starts at the entries asked of queue_start
std::uint32_t queue_entries = 2; // the entries queue_start allowed; application's thread
std::uint32_t wake_at = 1;       // entries waiting that wake the thread
bool wake_posted = false;        // a wake is on its way: the thread takes every entry there
bool flushing = false;           // the gate is closed: every entry wakes the thread
std::mutex worker_lock;          // guards queue_worker, so that only one caller ends the thread
SDL_Thread *queue_worker = nullptr;
// In a forked child: the parent's thread record and sync objects, kept as they were (a
// thread of the parent may have held them at the fork) and never used again.
SDL_Thread *parents_worker = nullptr;
SDL_mutex *parents_lock = nullptr;
SDL_sem *parents_filled = nullptr;
SDL_sem *parents_free = nullptr;

// Held by the queue thread around "look at gate_closed + waveInAddBuffer", so that once
// queue_close_gate has returned no hand-back is in progress and none follows.
std::mutex gate_lock;                 // guards gate_closed, returned
std::condition_variable gate_changed; // returned grew
bool gate_closed = false;
// Buffers out of the device's hands for good since the start: taken behind the closed gate,
// or refused by the device when given back.
std::uint32_t returned = 0;

// Holds an SDL mutex for the life of the object.
class Locked {
public:
  explicit Locked(SDL_mutex *mutex) : mutex_(mutex) { SDL_mutexP(mutex_); }
  ~Locked() { SDL_mutexV(mutex_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  SDL_mutex *mutex_;
};

// Takes the oldest entry, if one waits; false when none does (the thread then waits for the
// next wake).  Runs on the queue thread.
bool queue_pop(QueueEntry *entry) {
  {
    Locked hold(queue_lock);
    if (take_count == put_count) {
      wake_posted = false;
      return false;
    }
    *entry = slots[take_count % queue_slots];
    ++take_count;
  }
  SDL_SemPost(queue_free);
  return true;
}

// Wakes the queue thread, unless a wake is on its way.  Caller holds queue_lock.
void wake_locked() {
  if (wake_posted) return;
  wake_posted = true;
  SDL_SemPost(queue_filled);
}

// Gives one buffer back to its device, unless the gate is closed.  Runs on the queue thread.
void hand_back(const QueueEntry &entry) {
  std::lock_guard<std::mutex> hold(gate_lock);
  if (!gate_closed && waveInAddBuffer(entry.device, entry.header,
                                      static_cast<UINT>(sizeof(WAVEHDR))) == MMSYSERR_NOERROR)
    return;
  // Closed, or refused: the device will not hand this one back again.
  ++returned;
  gate_changed.notify_all();
}

// The queue thread: gives every popped buffer back to its device until the stop entry.
int SDLCALL queue_thread(void *) {
  for (;;) {
    SDL_SemWait(queue_filled);
    QueueEntry entry;
    while (queue_pop(&entry)) {
      if (!entry.header) return 0;
      hand_back(entry);
    }
  }
}

void destroy_sync_objects() {
  if (queue_lock) SDL_DestroyMutex(queue_lock);
  queue_lock = nullptr;
  if (queue_filled) SDL_DestroySemaphore(queue_filled);
  queue_filled = nullptr;
  if (queue_free) SDL_DestroySemaphore(queue_free);
  queue_free = nullptr;
}

} // namespace

void queue_push(HWAVEIN device, WAVEHDR *header) {
  SDL_SemWait(queue_free);
  Locked hold(queue_lock);
  slots[put_count % queue_slots] = QueueEntry{device, header};
  ++put_count;
  if (!header || flushing || put_count - take_count >= wake_at) wake_locked();
}

int queue_start(std::uint32_t entries, std::uint32_t wake) {
  if (entries > queue_slots) entries = queue_slots;
  queue_entries = entries;
  wake_at = wake < 1 ? 1 : wake > entries ? entries : wake;
  wake_posted = false;
  flushing = false;
  queue_lock = SDL_CreateMutex();
  queue_filled = SDL_CreateSemaphore(0);
  queue_free = SDL_CreateSemaphore(entries);
  // Without any one of them pop would not wait and would read slots nobody filled.
  if (!queue_lock || !queue_filled || !queue_free) {
    const bool lock_missing = !queue_lock;
    destroy_sync_objects();
    SDL_SetError(lock_missing ? "Couldn't create queue lock!\n"
                              : "Couldn't create queue semaphores!\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(gate_lock);
    gate_closed = false;
    returned = 0;
  }
  std::lock_guard<std::mutex> hold(worker_lock);
  queue_worker = SDL_CreateThread(queue_thread, nullptr);
  if (!queue_worker) {
    destroy_sync_objects();
    SDL_SetError("Couldn't create queue thread!\n");
    return -1;
  }
  return 0;
}

void queue_wake_at(std::uint32_t wake) {
  if (!queue_lock) return;
  Locked hold(queue_lock);
  wake_at = wake < 1 ? 1 : wake > queue_entries ? queue_entries : wake;
  if (put_count - take_count >= wake_at && put_count != take_count) wake_locked();
}

void queue_close_gate() {
  {
    std::lock_guard<std::mutex> hold(gate_lock);
    gate_closed = true;
  }
  if (!queue_lock) return;
  // Entries that wait for a wake are taken now, behind the gate.
  Locked hold(queue_lock);
  flushing = true;
  if (take_count != put_count) wake_locked();
}

bool queue_wait_returned(std::uint32_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(gate_lock);
  return gate_changed.wait_for(hold, bound, [&] { return returned >= count; });
}

bool queue_end_thread() {
  std::lock_guard<std::mutex> hold(worker_lock);
  if (!queue_worker) return false;
  queue_push(nullptr, nullptr);
  SDL_WaitThread(queue_worker, nullptr);
  queue_worker = nullptr;
  return true;
}

void queue_stop() {
  if (queue_end_thread()) destroy_sync_objects();
}

void queue_forget_after_fork() {
  if (queue_worker) {
    parents_worker = queue_worker;
    parents_lock = queue_lock;
    parents_filled = queue_filled;
    parents_free = queue_free;
  }
  queue_worker = nullptr;
  queue_lock = nullptr;
  queue_filled = nullptr;
  queue_free = nullptr;
  wake_posted = flushing = false;
  // A thread of the parent may have held them at the fork; it is not in this process.
  new (&worker_lock) std::mutex;
  new (&gate_lock) std::mutex;
  new (&gate_changed) std::condition_variable;
  gate_closed = false;
  returned = 0;
  take_count = put_count;
}
