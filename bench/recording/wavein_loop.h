// The wave-input layer used as the capture driver uses it, for the benchmarks: 16-bit mono
// from the default device, two buffers, each given back to the device from a thread of its
// own once the callback has seen it (no wave-input call is made from the callback).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_BENCH_WAVEIN_LOOP_H
#define SONVEL_BENCH_WAVEIN_LOOP_H

#include "wavein_api.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class WaveInLoop {
public:
  // Given each filled buffer before it goes back to the device.  Runs on the device's
  // callback thread.
  using Seen = std::function<void(const WAVEHDR &)>;

  WaveInLoop(unsigned rate, unsigned frames_per_buffer, Seen seen)
      : rate_(rate), frames_(frames_per_buffer), seen_(std::move(seen)) {}
  ~WaveInLoop() { stop(); }
  WaveInLoop(const WaveInLoop &) = delete;
  WaveInLoop &operator=(const WaveInLoop &) = delete;

  // Opens the device, gives it both buffers and starts recording.  False if the open failed.
  bool start() {
    if (!open()) return false;
    waveInStart(handle_);
    return true;
  }

  // Opens the device and gives it both buffers, not yet recording.  False if the open failed.
  bool open() {
    WAVEFORMATEX f;
    std::memset(&f, 0, sizeof f);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = rate_;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = rate_ * 2;
    if (waveInOpen(&handle_, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&WaveInLoop::proc),
                   reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
      handle_ = nullptr;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      std::memset(&headers_[i], 0, sizeof(WAVEHDR));
      areas_[i].resize(frames_);
      headers_[i].lpData = reinterpret_cast<LPSTR>(areas_[i].data());
      headers_[i].dwBufferLength = DWORD(areas_[i].size() * sizeof(std::int16_t));
      waveInPrepareHeader(handle_, &headers_[i], sizeof(WAVEHDR));
      waveInAddBuffer(handle_, &headers_[i], sizeof(WAVEHDR));
    }
    requeuer_ = std::thread([this] { requeue(); });
    return true;
  }

  // Recording, or paused (the buffers stay with the device).
  void record() { waveInStart(handle_); }
  void pause() { waveInStop(handle_); }

  // Stops the requeuing thread, then resets and closes the device.  Nothing if not started.
  void stop() {
    if (!handle_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    requeuer_.join();
    waveInReset(handle_);
    for (WAVEHDR &h : headers_)
      waveInUnprepareHeader(handle_, &h, sizeof(WAVEHDR));
    waveInClose(handle_);
    handle_ = nullptr;
  }

private:
  // Runs on the device's callback thread.
  static void CALLBACK proc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR) {
    if (message != WIM_DATA) return;
    auto *self = reinterpret_cast<WaveInLoop *>(instance);
    auto *h = reinterpret_cast<WAVEHDR *>(param1);
    self->seen_(*h);
    h->dwBytesRecorded = 0;
    h->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      self->returned_.push_back(h);
    }
    self->changed_.notify_one();
  }

  // Gives the returned buffers back to the device until stop.
  void requeue() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return !returned_.empty() || done_; });
      if (done_) return;
      WAVEHDR *h = returned_.front();
      returned_.pop_front();
      hold.unlock();
      waveInAddBuffer(handle_, h, sizeof(WAVEHDR));
      hold.lock();
    }
  }

  const unsigned rate_, frames_;
  const Seen seen_;
  HWAVEIN handle_ = nullptr;
  WAVEHDR headers_[2];
  std::vector<std::int16_t> areas_[2];
  std::thread requeuer_;
  std::mutex lock_; // guards returned_ and done_
  std::condition_variable changed_;
  std::deque<WAVEHDR *> returned_;
  bool done_ = false;
};

} // namespace bench

#endif
