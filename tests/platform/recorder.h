// A small client of the wave-input calls for the layer's tests: opens the default input,
// records every message its callback receives, and (when asked) gives each returned buffer
// back to the device from a thread of its own, as the capture driver does.  With it, the
// pieces the layer's recording tests share: the private server fed a ramp, and reading the
// ramp back.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_RECORDER_H
#define SONVEL_TEST_RECORDER_H

#include "pulse_server.h"
#include "sound_server.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvel_test {

struct Message {
  UINT message;
  WAVEHDR *header;
  DWORD bytes; // dwBytesRecorded at delivery
  DWORD flags; // dwFlags at delivery
  std::vector<uint8_t> data;
  std::thread::id thread;
};

class Recorder {
public:
  // Called inside the callback for each message, before it is recorded; may block.
  std::function<void(const Message &)> inside;

  ~Recorder() { stop_circulating(); }

  static WAVEFORMATEX pcm_format(unsigned rate, unsigned channels, unsigned bits) {
    WAVEFORMATEX f;
    std::memset(&f, 0, sizeof f);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = WORD(channels);
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = WORD(bits);
    f.nBlockAlign = WORD(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
  }

  MMRESULT open(const WAVEFORMATEX &format) {
    return waveInOpen(&handle, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Recorder::proc),
                      reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  }

  // Makes `count` prepared buffers of `bytes` bytes each and queues them.
  void add_buffers(unsigned count, DWORD bytes) {
    for (unsigned i = 0; i < count; ++i) {
      auto h = std::make_unique<WAVEHDR>();
      std::memset(h.get(), 0, sizeof(WAVEHDR));
      areas.emplace_back(bytes);
      h->lpData = reinterpret_cast<LPSTR>(areas.back().data());
      h->dwBufferLength = bytes;
      waveInPrepareHeader(handle, h.get(), sizeof(WAVEHDR));
      waveInAddBuffer(handle, h.get(), sizeof(WAVEHDR));
      headers.push_back(std::move(h));
    }
  }

  // From now on every returned buffer is queued again, from the recorder's own thread.
  void circulate() {
    circulating = true;
    requeuer = std::thread([this] {
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        changed.wait(hold, [this] { return !returned.empty() || !circulating; });
        if (!circulating) return;
        WAVEHDR *h = returned.front();
        returned.pop_front();
        hold.unlock();
        waveInAddBuffer(handle, h, sizeof(WAVEHDR));
        hold.lock();
      }
    });
  }
  void stop_circulating() {
    {
      std::lock_guard<std::mutex> hold(lock);
      circulating = false;
    }
    changed.notify_all();
    if (requeuer.joinable()) requeuer.join();
  }

  // Waits until `count` WIM_DATA messages arrived or the bound passed; true if they did.
  bool wait_data(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, bound, [&] { return data_count >= count; });
  }

  std::vector<Message> messages_copy() {
    std::lock_guard<std::mutex> hold(lock);
    return messages;
  }
  size_t data_messages() {
    std::lock_guard<std::mutex> hold(lock);
    return data_count;
  }

  HWAVEIN handle = nullptr;
  std::vector<std::unique_ptr<WAVEHDR>> headers;
  std::vector<std::vector<uint8_t>> areas;
  std::atomic<int> overlapping{0}; // callbacks that started while another ran
  std::atomic<int> in_callback{0};

private:
  static void CALLBACK proc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR) {
    auto *self = reinterpret_cast<Recorder *>(instance);
    if (self->in_callback.fetch_add(1) != 0) ++self->overlapping;
    Message m{message, reinterpret_cast<WAVEHDR *>(param1), 0, 0, {}, std::this_thread::get_id()};
    if (m.header) {
      m.bytes = m.header->dwBytesRecorded;
      m.flags = m.header->dwFlags;
      m.data.assign(m.header->lpData, m.header->lpData + m.bytes);
    }
    if (self->inside) self->inside(m);
    {
      std::lock_guard<std::mutex> hold(self->lock);
      if (message == WIM_DATA) {
        ++self->data_count;
        if (self->circulating) {
          m.header->dwBytesRecorded = 0;
          m.header->dwFlags &= ~WHDR_DONE;
          self->returned.push_back(m.header);
        }
      }
      self->messages.push_back(std::move(m));
    }
    self->changed.notify_all();
    --self->in_callback;
  }

  std::mutex lock; // guards messages, data_count, returned, circulating
  std::condition_variable changed;
  std::vector<Message> messages;
  size_t data_count = 0;
  std::deque<WAVEHDR *> returned;
  bool circulating = false;
  std::thread requeuer;
};

// Closes what a test left open: no more requeueing, reset, then close.
inline void close_left_open(Recorder &rec) {
  if (!rec.handle) return;
  rec.stop_circulating();
  waveInReset(rec.handle);
  waveInClose(rec.handle);
}

// Starts the private server and a feeder of its ramp (not yet writing).  Fails the test
// (call it under ASSERT_NO_FATAL_FAILURE) when the server does not start.
template <class Server>
void serve_ramp(Server &server, std::unique_ptr<Feeder> &feeder,
                const typename Server::Options &options = {}) {
  ASSERT_TRUE(server.start(options)) << server.error();
  feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
}

// A private server with a ramp ready to run into it (serve()), and a recorder on the layer,
// closed at the end: PulseAudio, or the server SONVEL_TEST_SERVER names (SoundServer).
template <class Server> class RampLayerOn : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Server::installed())
      GTEST_SKIP() << "the private server's programs are not installed (see .ci/install-deps)";
  }

  void serve(typename Server::Options options = {}) { serve_ramp(server, feeder, options); }

  void TearDown() override {
    close_left_open(rec);
    if (feeder) feeder->stop();
  }

  Server server;
  std::unique_ptr<Feeder> feeder;
  Recorder rec;
};
using RampLayer = RampLayerOn<PulseServer>;

// The 16-bit little-endian sample at index `sample`.
inline uint16_t s16_at(const std::vector<uint8_t> &bytes, size_t sample) {
  return uint16_t(bytes[2 * sample] | bytes[2 * sample + 1] << 8);
}

// Every WIM_DATA payload, in delivery order, as one byte string.
inline std::vector<uint8_t> joined_data(const std::vector<Message> &messages) {
  std::vector<uint8_t> all;
  for (const auto &m : messages)
    if (m.message == WIM_DATA) all.insert(all.end(), m.data.begin(), m.data.end());
  return all;
}

} // namespace sonvel_test

#endif
