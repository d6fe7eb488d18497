// Benchmark client: the wave-input layer on its own, used as the capture driver uses it: two
// 256-frame buffers, each given back to the device from a thread of its own once the
// callback has noted it.
#include "client.h"
#include "wavein_api.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

bench::Recorder recorder;
std::mutex lock; // guards returned and done
std::condition_variable changed;
std::deque<WAVEHDR *> returned;
bool done = false;

// Runs on the device's callback thread.
void CALLBACK proc(HWAVEIN, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
  if (message != WIM_DATA) return;
  auto *h = reinterpret_cast<WAVEHDR *>(param1);
  recorder.note(reinterpret_cast<const std::int16_t *>(h->lpData), h->dwBytesRecorded / 2);
  h->dwBytesRecorded = 0;
  h->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
  {
    std::lock_guard<std::mutex> hold(lock);
    returned.push_back(h);
  }
  changed.notify_one();
}

} // namespace

int main(int argc, char **argv) {
  WAVEFORMATEX f;
  std::memset(&f, 0, sizeof f);
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 44100;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 44100 * 2;
  HWAVEIN handle = nullptr;
  if (waveInOpen(&handle, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(proc), 0,
                 CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    return 1;
  WAVEHDR headers[2];
  std::int16_t areas[2][256];
  for (int i = 0; i < 2; ++i) {
    std::memset(&headers[i], 0, sizeof(WAVEHDR));
    headers[i].lpData = reinterpret_cast<LPSTR>(areas[i]);
    headers[i].dwBufferLength = sizeof areas[i];
    waveInPrepareHeader(handle, &headers[i], sizeof(WAVEHDR));
    waveInAddBuffer(handle, &headers[i], sizeof(WAVEHDR));
  }
  std::thread requeuer([handle] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [] { return !returned.empty() || done; });
      if (done) return;
      WAVEHDR *h = returned.front();
      returned.pop_front();
      hold.unlock();
      waveInAddBuffer(handle, h, sizeof(WAVEHDR));
      hold.lock();
    }
  });
  waveInStart(handle);
  recorder.run(bench::window_seconds(argc, argv));
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  requeuer.join();
  waveInReset(handle);
  for (WAVEHDR &h : headers)
    waveInUnprepareHeader(handle, &h, sizeof(WAVEHDR));
  waveInClose(handle);
  recorder.dump();
  return 0;
}
