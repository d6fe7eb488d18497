// The wave-input driver: records from the default wave-input device into two buffers that
// circulate between the device, the completion callback, the application's callback and the
// buffer return queue.
#ifdef _WIN32
#include <windows.h>

#include <mmsystem.h> // needs the types of windows.h before it
#else
#include "wavein_api.h"
#endif

#include "lifecycle.h"
#include "queue.h"
#include "wavein.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Gives a block back to the process heap.
struct HeapBlockFree {
  void operator()(void *block) const { HeapFree(GetProcessHeap(), 0, block); }
};
template <typename T> using HeapBlock = std::unique_ptr<T, HeapBlockFree>;

constexpr UINT header_size = static_cast<UINT>(sizeof(WAVEHDR));

// The open device; null while no device is open.  Written only by the application's thread.
HWAVEIN device_handle = nullptr;
// Both buffers, null while closed.  Between waveInAddBuffer and the WIM_DATA that returns a
// buffer only the device touches it.
WAVEHDR *capture_buffers[2] = {nullptr, nullptr};
// The heap copy of the desired request handed to the device as the callback's instance
// value; it lives from a successful waveInOpen until waveInClose has returned, so it outlives
// every callback.  Written only by the application's thread.
SDL_AudioSpec *context_copy = nullptr;

// Bits per sample the device records for an SDL format; 0 when it has none for it.
constexpr WORD sample_width(Uint16 format) {
  switch (format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return 8;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    return 16;
  default:
    return 0;
  }
}

// What the device really delivers for a requested format: unsigned 8-bit or signed 16-bit
// little-endian samples; other formats are reported as requested.
constexpr Uint16 delivered_format(Uint16 format) {
  switch (format) {
  case AUDIO_U8:
  case AUDIO_S8:
    return AUDIO_U8;
  case AUDIO_U16LSB:
  case AUDIO_S16LSB:
    return AUDIO_S16LSB;
  default:
    return format;
  }
}

WAVEFORMATEX format_block(const SDL_AudioSpec &request) {
  WAVEFORMATEX format;
  std::memset(&format, 0, sizeof format);
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = request.channels;
  format.nSamplesPerSec = static_cast<DWORD>(request.freq);
  format.wBitsPerSample = sample_width(request.format);
  format.nBlockAlign = static_cast<WORD>(format.wBitsPerSample * format.nChannels / 8);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.cbSize = 0;
  return format;
}

// A new zero-filled header of size bytes of zero-filled samples.  Returns null if and only if
// memory could not be allocated.
WAVEHDR *make_buffer(DWORD size) {
  HeapBlock<WAVEHDR> header(
      static_cast<WAVEHDR *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WAVEHDR))));
  if (!header) return nullptr;
  std::memset(header.get(), 0, sizeof(WAVEHDR));
  header->dwBufferLength = size;
  header->dwFlags = 0;
  header->lpData = static_cast<LPSTR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (!header->lpData) return nullptr;
  return header.release();
}

// The device's completion callback.  Makes no wave-input call: emptied buffers go back to the
// device through the queue thread.  Runs on the device's callback thread.
void CALLBACK wavein_proc(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                          DWORD_PTR) {
  switch (message) {
  case WIM_OPEN:
  case WIM_CLOSE:
    return;
  case WIM_DATA: {
    const auto *context = reinterpret_cast<const SDL_AudioSpec *>(instance);
    auto *header = reinterpret_cast<WAVEHDR *>(param1);
    // Only the bytes really recorded, which after a halt or a reset can be fewer than the
    // buffer holds; an empty buffer is not passed on.
    if (header->dwBytesRecorded != 0 && context->callback) {
      const CallbackScope inside;
      context->callback(context->userdata, reinterpret_cast<Uint8 *>(header->lpData),
                        static_cast<int>(header->dwBytesRecorded));
    }
    header->dwBytesRecorded = 0;
    header->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    queue_push(device, header);
    return;
  }
  default:
    std::fprintf(stderr, "Unknown message %d\n", static_cast<int>(message));
  }
}

// Takes the open device down: closes the queue's gate first, so that no buffer the reset
// hands back is given to the device again, then resets it, releases the buffers, closes it
// and releases the context copy.  The queue is left running.
// Called only from the application's thread.
void release_device() {
  queue_close_gate();
  waveInReset(device_handle);
  for (WAVEHDR *&header : capture_buffers) {
    if (!header) continue;
    waveInUnprepareHeader(device_handle, header, header_size);
    HeapFree(GetProcessHeap(), 0, header->lpData);
    HeapFree(GetProcessHeap(), 0, header);
    header = nullptr;
  }
  waveInClose(device_handle);
  device_handle = nullptr;
  HeapFree(GetProcessHeap(), 0, context_copy);
  context_copy = nullptr;
}

// Called only from the application's thread.
int wavein_open(const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
  if (device_handle) {
    std::fprintf(stderr, "Already Initialized\n");
    SDL_SetError("Already initialized");
    return -1;
  }
  if (!desired) return -1;
  if (waveInGetNumDevs() == 0) {
    std::fprintf(stderr, "No audio devices, open failed.\n");
    return -1;
  }
  // desired and obtained may be the same record.
  const SDL_AudioSpec request = *desired;
  const WAVEFORMATEX format = format_block(request);

  HeapBlock<SDL_AudioSpec> context(
      static_cast<SDL_AudioSpec *>(HeapAlloc(GetProcessHeap(), 0, sizeof(SDL_AudioSpec))));
  if (!context) {
    SDL_OutOfMemory();
    return -1;
  }
  std::memcpy(context.get(), &request, sizeof request);

  if (queue_start() < 0) return -1;

  HWAVEIN device = nullptr;
  if (waveInOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(wavein_proc),
                 reinterpret_cast<DWORD_PTR>(context.get()),
                 CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "Couldn't open.\n\n");
    context.reset();
    queue_stop();
    return -1;
  }
  device_handle = device;
  context_copy = context.release();

  const DWORD size = static_cast<DWORD>(request.samples) * format.nBlockAlign;
  for (WAVEHDR *&header : capture_buffers) {
    header = make_buffer(size);
    if (!header) {
      release_device();
      queue_stop();
      SDL_OutOfMemory();
      return -1;
    }
    std::fprintf(stderr, "Header %p\n", static_cast<void *>(header));
    waveInPrepareHeader(device_handle, header, header_size);
    waveInAddBuffer(device_handle, header, header_size);
  }

  // Written only once the open cannot fail any more, so a failed open leaves it untouched.
  if (obtained) {
    *obtained = request;
    obtained->size = size;
    obtained->silence = 0;
    obtained->format = delivered_format(request.format);
  }
  capture_status = SDL_AUDIO_PAUSED;
  return 0;
}

// The status is written before the device call.  Called only from the application's thread.
int wavein_pause(int pause_on) {
  if (!device_handle) {
    std::fprintf(stderr, "Device not open!\n");
    SDL_SetError("Device not open");
    return -1;
  }
  if (pause_on) {
    capture_status = SDL_AUDIO_PAUSED;
    waveInStop(device_handle);
  } else {
    capture_status = SDL_AUDIO_PLAYING;
    waveInStart(device_handle);
  }
  return 0;
}

// Every buffer the device still holds reaches the application's callback before this
// returns, and none after.  Called only from the application's thread.
void wavein_close(void) {
  if (device_handle) release_device();
  queue_stop();
  capture_status = SDL_AUDIO_STOPPED;
}

} // namespace

void wavein_forget_after_fork() {
  device_handle = nullptr;
  // Forked from inside the callback, this thread still holds a buffer in wavein_proc.
  if (!inside_app_callback()) {
    for (WAVEHDR *&header : capture_buffers) {
      if (!header) continue;
      HeapFree(GetProcessHeap(), 0, header->lpData);
      HeapFree(GetProcessHeap(), 0, header);
      header = nullptr;
    }
    HeapFree(GetProcessHeap(), 0, context_copy);
    context_copy = nullptr;
  }
  queue_forget_after_fork();
  capture_status = SDL_AUDIO_STOPPED;
}

extern "C" {

int null_init(void) { return 0; }

void null_quit(void) { SDL_CloseSonvel(); }

const InputDriver wavein_driver = {
    /* description */ "Input driver using Windows DIB audio",
    /* contact     */ "sonvel-devel@lists.sonvel.org",
    /* init        */ null_init,
    /* quit        */ null_quit,
    /* open        */ wavein_open,
    /* close       */ wavein_close,
    /* pause       */ wavein_pause,
};

} // extern "C"
