// A recording double of the wave-input calls and the process heap, for tests of the driver's
// call order and failure paths.  It logs every call with its arguments, holds the buffers it
// is given like a device would, hands them back through the callback when told to, and can be
// told to fail: no device, waveInOpen refused, the n-th heap block missing, or the queue's
// SDL lock, semaphores or thread not created.
//
// The device it models: one default input.  waveInOpen delivers WIM_OPEN; waveInAddBuffer
// queues a prepared header; waveInReset hands every queued buffer back through WIM_DATA
// before it returns; waveInUnprepareHeader and waveInClose are refused with
// WAVERR_STILLPLAYING while buffers are queued.  A header is dereferenced only while it is a
// live block of this heap; any call on a released or unknown header is logged and refused.
#ifndef SONVEL_TEST_WAVEIN_DOUBLE_H
#define SONVEL_TEST_WAVEIN_DOUBLE_H

#include "wavein_api.h"

#include <chrono>
#include <cstddef>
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
};

// What waveInOpen was given.
struct OpenArgs {
  UINT device_id = 0;
  WAVEFORMATEX format{};
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  DWORD flags = 0;
};

// Faults in the queue's SDL objects.
enum class SdlFault { None, Mutex, FilledSemaphore, FreeSemaphore, Thread };

// Back to a fresh state: no device open, one device present, every call succeeding, an empty
// log.  Releases nothing the library still holds.
void reset();

// Configuration; each holds until reset().
void set_num_devs(UINT count);
void set_open_result(MMRESULT result);
// The n-th HeapAlloc from now (1 = the next one) returns null; 0 disarms.
void fail_heap_alloc(int nth);
void fail_sdl(SdlFault fault);
// While held, waveInAddBuffer waits (before doing anything) until released.
void hold_adds(bool held);
// Bytes the next waveInReset reports in the first buffer it hands back (0: all empty).
void set_reset_bytes(DWORD bytes);

// Hands the oldest queued buffer back through WIM_DATA with `bytes` recorded (filled from
// `data` when not null, else with the byte pattern 1, 2, 3, ...), on the calling thread,
// which plays the device's callback thread.  False when no buffer is queued.
bool complete(DWORD bytes, const void *data = nullptr);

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
