// A recording double of the wave-input calls and the process heap, for tests of the driver's
// call order and failure paths.  It logs every call with its arguments, holds the buffers it
// is given like a device would, hands them back through the callback when told to, and can be
// told to fail: no device, waveInOpen, waveInStart or waveInStop refused, room for only a few
// buffers, the n-th heap block missing, or the queue's SDL lock, semaphores or thread not
// created.
//
// The device it models: one default input.  waveInOpen delivers WIM_OPEN and waveInClose
// WIM_CLOSE, both on the calling thread inside the call; waveInAddBuffer queues a prepared
// header; waveInReset hands every queued buffer back through WIM_DATA on the calling thread
// before it returns; waveInUnprepareHeader and waveInClose are refused with
// WAVERR_STILLPLAYING while the device holds a buffer.  A header is dereferenced only while
// it is a live block of this heap; any call on a released or unknown header, and any
// hand-back of one, is logged and refused.
//
// Switches model other platforms: waveInStop handing the front buffer back on the calling
// thread inside the call; waveInReset leaving the buffer the device was filling to a thread
// of the device that hands it back later (waveInClose waits for that thread), or keeping it
// for good; frames fed while no buffer is queued being dropped (feed).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_WAVEIN_DOUBLE_H
#define SONVEL_TEST_WAVEIN_DOUBLE_H

#include "wavein_api.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace wavein_double {

enum class Fn {
  GetNumDevs,
  Open,
  PrepareHeader,
  UnprepareHeader,
  AddBuffer,
  Start,
  Stop,
  Reset,
  Close,
  HeapAlloc,
  HeapFree,
  CreateMutex,
  CreateSemaphore,
  CreateThread,
  DestroyMutex,
  DestroySemaphore,
  Callback, // the double called the device's callback (message in `message`)
};
const char *name(Fn fn);

struct Call {
  Fn fn;
  HWAVEIN device = nullptr;
  void *pointer = nullptr;      // the header, the heap block, or the SDL object made
  std::size_t size = 0;         // cbwh, or the bytes asked of the heap
  DWORD flags = 0;              // the header's dwFlags on entry, or the heap flags
  DWORD bytes_recorded = 0;     // the header's dwBytesRecorded on entry
  UINT message = 0;             // Callback: the message delivered
  int capture_status = -1;      // the library's status word on entry
  bool from_callback = false;   // made on a thread while it ran the device's callback
  bool released_header = false; // the header was not a live block of the heap
  MMRESULT result = MMSYSERR_NOERROR;
  std::thread::id thread; // the thread that made the call
};

// What waveInOpen was given.
struct OpenArgs {
  UINT device_id = 0;
  WAVEFORMATEX format{};
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  DWORD flags = 0;
};

// Faults in the queue's SDL objects.  The filled semaphore is the one created with the
// count 0, the free one any other.
enum class SdlFault { None, Mutex, FilledSemaphore, FreeSemaphore, Thread };

// What waveInReset does with the front buffer, the one the device is filling.
enum class ResetFront {
  Returned, // handed back with the others, before the reset returns
  Late,     // left to a thread of the device, which hands it back full after the late delay,
            // or when waveInClose comes first; waveInClose waits for that thread
  Kept,     // kept by the device until release_kept(); waveInClose is refused meanwhile
};

// Back to a fresh state: no device open, one device present, every call succeeding, an empty
// log.  Releases nothing the library still holds.
void reset();

// Configuration; each holds until reset().
void set_num_devs(UINT count);
// What sonvelWaveInKeepsMs answers (0 after reset: a device that drops what finds no buffer).
void set_keeps_ms(UINT ms);
void set_open_result(MMRESULT result);
// What waveInStart and waveInStop answer an open device (a refused stop halts nothing).
void set_start_result(MMRESULT result);
void set_stop_result(MMRESULT result);
// The n-th HeapAlloc from now (1 = the next one) returns null; 0 disarms.
void fail_heap_alloc(int nth);
void fail_sdl(SdlFault fault);
// The device holds at most `buffers` at a time: waveInAddBuffer refuses more with
// MMSYSERR_NOMEM (0 after reset: no limit).
void set_add_room(std::size_t buffers);
// While held, waveInAddBuffer waits (before doing anything) until released.
void hold_adds(bool held);
// Bytes the next waveInReset (or waveInStop, when it hands back) reports in the first buffer
// it hands back (0: what feed put there, else empty).
void set_reset_bytes(DWORD bytes);
// While on, waveInStop hands the front buffer back through WIM_DATA on the calling thread
// before it returns, when it holds any bytes.
void set_stop_hands_back(bool on);
void set_reset_front(ResetFront mode);
void set_late_delay(std::chrono::milliseconds delay);
// Hands the buffer kept by ResetFront::Kept back through WIM_DATA on the calling thread;
// false when none is kept.
bool release_kept();

// Hands the oldest queued buffer back through WIM_DATA with `bytes` recorded (filled from
// `data` when not null, else with the byte pattern 1, 2, 3, ...), on the calling thread,
// which plays the device's callback thread.  False when no buffer is queued.
bool complete(DWORD bytes, const void *data = nullptr);

// Records a packet of `bytes`, continuing one byte ramp (0, 1, 2, ... 255, 0, ...) from
// reset() on, into the buffers queued when it arrives, in order, from where the front one
// is filled to; hands each buffer it fills back through WIM_DATA on the calling thread, and
// drops what does not fit.  Returns the bytes dropped.
std::size_t feed(DWORD bytes);
// Bytes feed dropped since reset().
std::size_t dropped();

// Waits until `count` buffers are queued, or `count` waveInAddBuffer calls are in progress
// under hold_adds; false after `bound` (a watchdog bound, not a measurement).
bool wait_queued(std::size_t count, std::chrono::milliseconds bound);
bool wait_adds_waiting(std::size_t count, std::chrono::milliseconds bound);

// A copy of the log.
std::vector<Call> calls();
// Only the calls of the given kinds, in order.
std::vector<Call> calls(std::initializer_list<Fn> kinds);
OpenArgs last_open();
bool device_open();
std::size_t queued();
// Blocks of the heap not yet freed, and whether one is live.
std::size_t live_blocks();
bool is_live(const void *block);
// SDL mutexes and semaphores made and not yet destroyed.  Like the log and the faults, this
// covers only the calls made from outside SDL, not those SDL makes inside its own calls.
std::size_t live_sdl_objects();
// The handle the double gives to an opened device.
HWAVEIN handle();

} // namespace wavein_double

#endif
