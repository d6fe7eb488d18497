// The wave-input driver against the recording double, through the exported capture calls:
// the calls it makes and their order and arguments, what reaches the application's callback,
// and that every failure of open leaves nothing behind.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "sdl_flavour.h"
#include "sonvel_driver.h"
#include "wavein/wavein.h"
#include "wavein_double.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wd = wavein_double;
using wd::Fn;

constexpr auto bound = 10s; // watchdog bound for waits that should end at once

// What the application's callback was given.
struct Delivery {
  void *userdata;
  const Uint8 *stream;
  int len;
  std::vector<Uint8> bytes;
};

std::mutex deliveries_lock; // guards deliveries
std::vector<Delivery> deliveries;

void record_callback(void *userdata, Uint8 *stream, int len) {
  std::lock_guard<std::mutex> hold(deliveries_lock);
  deliveries.push_back(Delivery{userdata, stream, len, std::vector<Uint8>(stream, stream + len)});
}

std::vector<Delivery> delivered() {
  std::lock_guard<std::mutex> hold(deliveries_lock);
  return deliveries;
}

int user_token;

SDL_AudioSpec request(Uint16 format = AUDIO_S16LSB, Uint8 channels = 1, int freq = 44100,
                      Uint16 samples = 256) {
  SDL_AudioSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.freq = freq;
  spec.format = format;
  spec.channels = channels;
  spec.samples = samples;
  spec.callback = record_callback;
  spec.userdata = &user_token;
  return spec;
}

std::string names(const std::vector<wd::Call> &calls) {
  std::string text;
  for (const wd::Call &call : calls) {
    text += wd::name(call.fn);
    if (call.fn == Fn::Callback) text += " " + std::to_string(call.message);
    text += "\n";
  }
  return text;
}

std::string header_lines(const std::vector<WAVEHDR *> &headers) {
  std::string text;
  for (WAVEHDR *header : headers) {
    char line[64];
    std::snprintf(line, sizeof line, "Header %p\n", static_cast<void *>(header));
    text += line;
  }
  return text;
}

// The headers the driver prepared, in order.
std::vector<WAVEHDR *> prepared_headers() {
  std::vector<WAVEHDR *> headers;
  for (const wd::Call &call : wd::calls({Fn::PrepareHeader}))
    headers.push_back(static_cast<WAVEHDR *>(call.pointer));
  return headers;
}

// The headers open makes at 44.1 kHz for the default request's 256 frames: one more than
// hold 45 ms.
constexpr std::size_t default_headers = 9;

// Index of the first call of a kind at or after `from`, or the log's size.
std::size_t find_call(const std::vector<wd::Call> &calls, Fn fn, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i].fn == fn) return i;
  return calls.size();
}

class Driver : public ::testing::Test {
protected:
  void SetUp() override {
    wd::reset();
    {
      std::lock_guard<std::mutex> hold(deliveries_lock);
      deliveries.clear();
    }
    ASSERT_EQ(SDL_InitSonvel(), 0);
  }
  void TearDown() override {
    wd::hold_adds(false);
    SDL_QuitSonvel();
    EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
    EXPECT_FALSE(wd::device_open());
    EXPECT_EQ(wd::live_blocks(), 0u) << "heap blocks left after close";
    EXPECT_EQ(wd::live_sdl_objects(), 0u) << "queue objects left after close";
    for (const wd::Call &call : wd::calls())
      EXPECT_FALSE(call.released_header) << wd::name(call.fn) << " on a released block";
    for (const wd::Call &call : wd::calls()) {
      if (call.fn != Fn::Callback && call.fn != Fn::HeapAlloc && call.fn != Fn::HeapFree) {
        EXPECT_FALSE(call.from_callback) << wd::name(call.fn) << " called inside the callback";
      }
    }
  }

  // Opens the default request and starts recording.
  void open_and_start(SDL_AudioSpec &desired, SDL_AudioSpec &obtained) {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(SDL_PauseSonvel(0), 0);
    ASSERT_TRUE(wd::wait_queued(prepared_headers().size(), bound));
  }
};

TEST_F(Driver, OpenMakesItsCallsInOrderWithTheirArguments) {
  SDL_AudioSpec desired = request();
  SDL_AudioSpec obtained;
  std::memset(&obtained, 0xab, sizeof obtained);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::vector<wd::Call> calls = wd::calls();
  std::string expected = "waveInGetNumDevs\n"
                         "HeapAlloc\n"
                         "SDL_CreateMutex\n"
                         "SDL_CreateSemaphore\n"
                         "SDL_CreateSemaphore\n"
                         "SDL_CreateThread\n"
                         "waveInOpen\n"
                         "callback 958\n";
  for (std::size_t b = 0; b < default_headers; ++b)
    expected += "HeapAlloc\nHeapAlloc\nwaveInPrepareHeader\nwaveInAddBuffer\n";
  EXPECT_EQ(names(calls), expected);

  // The open's record: a heap block that begins with a copy of the whole desired record,
  // given as the instance.
  const wd::OpenArgs open = wd::last_open();
  EXPECT_GE(calls[1].size, sizeof(SDL_AudioSpec));
  ASSERT_TRUE(wd::is_live(reinterpret_cast<void *>(open.instance)));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(open.instance), &desired, sizeof desired), 0);
  EXPECT_EQ(calls[3].size, 0u) << "queue_filled starts at 0";
  EXPECT_EQ(calls[4].size, default_headers) << "queue_free starts at the number of headers";
  EXPECT_EQ(open.device_id, WAVE_MAPPER);
  EXPECT_EQ(open.flags, CALLBACK_FUNCTION);
  EXPECT_NE(open.callback, 0u);

  const WAVEFORMATEX &format = open.format;
  EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(format.nChannels, 1);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_EQ(format.nBlockAlign, 2);
  EXPECT_EQ(format.nAvgBytesPerSec, 88200u);
  EXPECT_EQ(format.cbSize, 0);

  // Each buffer: a zeroed header, then its zero-filled sample area, prepared then queued.
  const std::vector<WAVEHDR *> headers = prepared_headers();
  ASSERT_EQ(headers.size(), default_headers);
  for (std::size_t b = 0; b < default_headers; ++b) {
    SCOPED_TRACE("buffer " + std::to_string(b));
    const std::size_t at = 8 + 4 * b;
    EXPECT_EQ(calls[at].size, sizeof(WAVEHDR));
    EXPECT_EQ(calls[at].pointer, headers[b]);
    EXPECT_EQ(calls[at + 1].size, 512u);
    EXPECT_TRUE(calls[at + 1].flags & HEAP_ZERO_MEMORY);
    EXPECT_EQ(calls[at + 1].pointer, headers[b]->lpData);
    EXPECT_EQ(headers[b]->dwBufferLength, 512u);
    for (std::size_t k : {at + 2, at + 3}) {
      EXPECT_EQ(calls[k].device, wd::handle());
      EXPECT_EQ(calls[k].pointer, headers[b]);
      EXPECT_EQ(calls[k].size, sizeof(WAVEHDR));
      EXPECT_EQ(calls[k].result, MMSYSERR_NOERROR);
    }
    EXPECT_EQ(calls[at + 2].flags, 0u) << "dwFlags 0 before prepare";
    for (std::size_t other = 0; other < b; ++other)
      EXPECT_NE(headers[other], headers[b]);
  }
  EXPECT_EQ(err, header_lines(headers));

  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  EXPECT_EQ(obtained.freq, 44100);
  EXPECT_EQ(obtained.channels, 1);
  EXPECT_EQ(obtained.samples, 256);
  EXPECT_EQ(obtained.size, 512u);
  EXPECT_EQ(obtained.silence, 0);
  EXPECT_EQ(obtained.format, AUDIO_S16LSB);
  EXPECT_EQ(obtained.callback, record_callback);
  EXPECT_EQ(obtained.userdata, &user_token);
}

struct FormatCase {
  const char *name;
  Uint16 format;
  Uint8 channels;
  int freq;
  Uint16 samples;
  WORD bits, align;
  DWORD bytes_per_second;
  Uint16 obtained_format;
  Uint32 size;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class DriverFormat : public Driver, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DriverFormat, FormatBlockBuffersAndObtainedRecordFollowTheRequest) {
  const FormatCase &c = GetParam();
  SDL_AudioSpec desired = request(c.format, c.channels, c.freq, c.samples);
  SDL_AudioSpec obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();

  const WAVEFORMATEX format = wd::last_open().format;
  EXPECT_EQ(format.nChannels, c.channels);
  EXPECT_EQ(format.nSamplesPerSec, static_cast<DWORD>(c.freq));
  EXPECT_EQ(format.wBitsPerSample, c.bits);
  EXPECT_EQ(format.nBlockAlign, c.align);
  EXPECT_EQ(format.nAvgBytesPerSec, c.bytes_per_second);
  EXPECT_EQ(obtained.format, c.obtained_format);
  EXPECT_EQ(obtained.size, c.size);
  EXPECT_EQ(obtained.silence, 0);
  for (WAVEHDR *header : prepared_headers())
    EXPECT_EQ(header->dwBufferLength, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverFormat,
    ::testing::Values(
        FormatCase{"U8Mono", AUDIO_U8, 1, 8000, 512, 8, 1, 8000, AUDIO_U8, 512},
        FormatCase{"S8MonoIsReportedUnsigned", AUDIO_S8, 1, 22050, 100, 8, 1, 22050, AUDIO_U8, 100},
        FormatCase{"S8Stereo", AUDIO_S8, 2, 11025, 64, 8, 2, 22050, AUDIO_U8, 128},
        FormatCase{"S16Mono", AUDIO_S16LSB, 1, 44100, 256, 16, 2, 88200, AUDIO_S16LSB, 512},
        FormatCase{"U16StereoIsReportedSigned", AUDIO_U16LSB, 2, 48000, 1024, 16, 4, 192000,
                   AUDIO_S16LSB, 4096},
        // A device that takes a block of width 0 gets empty buffers; the format stays.
        FormatCase{"S16BigEndianAccepted", AUDIO_S16MSB, 1, 44100, 256, 0, 0, 0, AUDIO_S16MSB, 0},
        FormatCase{"U16BigEndianAccepted", AUDIO_U16MSB, 2, 44100, 256, 0, 0, 0, AUDIO_U16MSB, 0}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return info.param.name; });

struct OpenFault {
  const char *name;
  UINT devices;
  MMRESULT open_result;
  int heap_fail_nth;
  wd::SdlFault sdl_fault;
  Uint16 format;
  const char *err;          // standard error, less the "Header" lines
  std::size_t header_lines; // "Header %p\n" lines printed before the failure
  const char *error;        // SDL's error string afterwards ("before": left unchanged)
  bool device_was_opened;
};

void PrintTo(const OpenFault &c, std::ostream *os) { *os << c.name; }

class DriverOpenFault : public Driver, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(DriverOpenFault, FailsCleanlyAndTheNextOpenWorks) {
  const OpenFault &c = GetParam();
  wd::set_num_devs(c.devices);
  wd::set_open_result(c.open_result);
  wd::fail_heap_alloc(c.heap_fail_nth);
  wd::fail_sdl(c.sdl_fault);
  SDL_AudioSpec desired = request(c.format);
  SDL_AudioSpec obtained, untouched;
  std::memset(&obtained, 0xab, sizeof obtained);
  std::memcpy(&untouched, &obtained, sizeof obtained);
  SDL_SetError("before");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::vector<WAVEHDR *> headers(prepared_headers());
  ASSERT_EQ(headers.size(), c.header_lines);
  EXPECT_EQ(err, header_lines(headers) + c.err);
  EXPECT_STREQ(SDL_GetError(), c.error);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_EQ(std::memcmp(&obtained, &untouched, sizeof obtained), 0) << "obtained was written";
  EXPECT_EQ(wd::live_blocks(), 0u);
  EXPECT_EQ(wd::live_sdl_objects(), 0u);
  EXPECT_FALSE(wd::device_open());

  const std::vector<wd::Call> calls = wd::calls();
  if (c.device_was_opened) {
    // Taken down like a close: nothing handed back after the reset, the device really closed.
    const std::size_t reset = find_call(calls, Fn::Reset);
    ASSERT_LT(reset, calls.size());
    EXPECT_EQ(find_call(calls, Fn::AddBuffer, reset), calls.size());
    const std::size_t close = find_call(calls, Fn::Close, reset);
    ASSERT_LT(close, calls.size());
    EXPECT_EQ(calls[close].result, MMSYSERR_NOERROR);
  } else {
    EXPECT_EQ(find_call(calls, Fn::Reset), calls.size());
  }

  // Nothing was left half-made: the same request opens now.
  wd::reset();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
}

constexpr const char out_of_memory[] = "Out of memory";

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOpenFault,
    ::testing::Values(OpenFault{"NoDevice", 0, MMSYSERR_NOERROR, 0, wd::SdlFault::None,
                                AUDIO_S16LSB, "No audio devices, open failed.\n", 0, "before",
                                false},
                      OpenFault{"OpenRefused", 1, MMSYSERR_NODRIVER, 0, wd::SdlFault::None,
                                AUDIO_S16LSB, "Couldn't open.\n\n", 0, "before", false},
                      OpenFault{"BigEndianRefused", 1, WAVERR_BADFORMAT, 0, wd::SdlFault::None,
                                AUDIO_S16MSB, "Couldn't open.\n\n", 0, "before", false},
                      OpenFault{"NoContextCopy", 1, MMSYSERR_NOERROR, 1, wd::SdlFault::None,
                                AUDIO_S16LSB, "", 0, out_of_memory, false},
                      OpenFault{"NoFirstHeader", 1, MMSYSERR_NOERROR, 2, wd::SdlFault::None,
                                AUDIO_S16LSB, "", 0, out_of_memory, true},
                      OpenFault{"NoFirstSampleArea", 1, MMSYSERR_NOERROR, 3, wd::SdlFault::None,
                                AUDIO_S16LSB, "", 0, out_of_memory, true},
                      OpenFault{"NoSecondHeader", 1, MMSYSERR_NOERROR, 4, wd::SdlFault::None,
                                AUDIO_S16LSB, "", 1, out_of_memory, true},
                      OpenFault{"NoSecondSampleArea", 1, MMSYSERR_NOERROR, 5, wd::SdlFault::None,
                                AUDIO_S16LSB, "", 1, out_of_memory, true},
                      OpenFault{"NoQueueLock", 1, MMSYSERR_NOERROR, 0, wd::SdlFault::Mutex,
                                AUDIO_S16LSB, "", 0, "Couldn't create queue lock!\n", false},
                      OpenFault{"NoQueueSemaphore", 1, MMSYSERR_NOERROR, 0,
                                wd::SdlFault::FreeSemaphore, AUDIO_S16LSB, "", 0,
                                "Couldn't create queue semaphores!\n", false},
                      OpenFault{"NoQueueThread", 1, MMSYSERR_NOERROR, 0, wd::SdlFault::Thread,
                                AUDIO_S16LSB, "", 0, "Couldn't create queue thread!\n", false}),
    [](const ::testing::TestParamInfo<OpenFault> &info) { return info.param.name; });

TEST_F(Driver, ASecondOpenIsRefusedAndTheFirstDeviceStaysOpen) {
  SDL_AudioSpec desired = request(), obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();
  const std::size_t before = wd::calls().size();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SDL_OpenSonvel(&desired, &obtained), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Already Initialized\n");
  EXPECT_STREQ(SDL_GetError(), "Already initialized");
  EXPECT_EQ(wd::calls().size(), before) << "the refused open touched the device";
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
  EXPECT_TRUE(wd::device_open());
}

// The status changes once the device took the call, never while the call is under way; a
// pause to the status the device already has still makes its call (a started device answers
// a start at once).
TEST_F(Driver, PauseWritesTheStatusOnceTheDeviceCallSucceeded) {
  SDL_AudioSpec desired = request(), obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();
  for (int pause_on : {0, 0, 1, 0, 7, 1})
    EXPECT_EQ(SDL_PauseSonvel(pause_on), 0);

  const std::vector<wd::Call> calls = wd::calls({Fn::Start, Fn::Stop});
  ASSERT_EQ(names(calls),
            "waveInStart\nwaveInStart\nwaveInStop\nwaveInStart\nwaveInStop\nwaveInStop\n");
  const int seen[] = {SDL_AUDIO_PAUSED,  SDL_AUDIO_PLAYING, SDL_AUDIO_PLAYING,
                      SDL_AUDIO_PAUSED,  SDL_AUDIO_PLAYING, SDL_AUDIO_PAUSED};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].capture_status, seen[i]) << "call " << i;
    EXPECT_EQ(calls[i].device, wd::handle());
  }
}

TEST_F(Driver, PauseWithNoDeviceOpenIsRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wavein_driver.pause(0), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Device not open!\n");
  EXPECT_STREQ(SDL_GetError(), "Device not open");
  EXPECT_TRUE(wd::calls({Fn::Start, Fn::Stop}).empty());
}

// A device that refuses to start or to halt: the pause fails with the reason, and the status
// tells what the device really does.  The next pause the device takes works as usual.
struct PauseRefusal {
  const char *name;
  bool playing_first;   // started before the refused call
  int pause_on;         // the refused call
  MMRESULT start, stop; // what the device answers
  SDL_audiostatus status;
  const char *error;
};

void PrintTo(const PauseRefusal &c, std::ostream *os) { *os << c.name; }

class DriverPauseRefused : public Driver, public ::testing::WithParamInterface<PauseRefusal> {};

TEST_P(DriverPauseRefused, FailsWithTheReasonAndATrueStatus) {
  const PauseRefusal &c = GetParam();
  SDL_AudioSpec desired = request(), obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();
  if (c.playing_first) {
    ASSERT_EQ(SDL_PauseSonvel(0), 0);
  }
  wd::set_start_result(c.start);
  wd::set_stop_result(c.stop);
  SDL_SetError("untouched");
  const int before = SDL_GetSonvelStatus();

  EXPECT_EQ(SDL_PauseSonvel(c.pause_on), -1);
  EXPECT_STREQ(SDL_GetError(), c.error);
  EXPECT_EQ(SDL_GetSonvelStatus(), c.status);
  const std::vector<wd::Call> refused = wd::calls({Fn::Start, Fn::Stop});
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().capture_status, before) << "the status changed before the device answered";

  wd::set_start_result(MMSYSERR_NOERROR);
  wd::set_stop_result(MMSYSERR_NOERROR);
  EXPECT_EQ(SDL_PauseSonvel(c.pause_on), 0);
  EXPECT_EQ(SDL_GetSonvelStatus(), c.pause_on ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverPauseRefused,
    ::testing::Values(
        PauseRefusal{"StartOfAPausedDevice", false, 0, MMSYSERR_NODRIVER, MMSYSERR_NOERROR,
                     SDL_AUDIO_PAUSED, "Couldn't start recording: wave-input error 6\n"},
        PauseRefusal{"StartOfADeviceThatDiedPlaying", true, 0, MMSYSERR_NODRIVER,
                     MMSYSERR_NOERROR, SDL_AUDIO_PAUSED,
                     "Couldn't start recording: wave-input error 6\n"},
        PauseRefusal{"HaltOfAPlayingDevice", true, 1, MMSYSERR_NOERROR, MMSYSERR_ERROR,
                     SDL_AUDIO_PLAYING, "Couldn't halt recording: wave-input error 1\n"},
        PauseRefusal{"HaltOfAPausedDevice", false, 1, MMSYSERR_NOERROR, MMSYSERR_INVALHANDLE,
                     SDL_AUDIO_PAUSED, "Couldn't halt recording: wave-input error 5\n"}),
    [](const ::testing::TestParamInfo<PauseRefusal> &info) { return info.param.name; });

// The status is read from any thread while the application's thread opens, starts, halts and
// closes; under ThreadSanitizer a plain word would be a race here.
TEST_F(Driver, TheStatusIsReadFromAnotherThreadAcrossOpenPauseAndClose) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  std::thread poller([&] {
    while (!stop) {
      const int status = SDL_GetSonvelStatus();
      if (status != SDL_AUDIO_STOPPED && status != SDL_AUDIO_PAUSED && status != SDL_AUDIO_PLAYING)
        ++bad;
      ++reads;
    }
  });
  SDL_AudioSpec desired = request(), obtained;
  for (int cycle = 0; cycle < 20; ++cycle) {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
    ::testing::internal::GetCapturedStderr();
    for (int pause_on : {0, 1, 0})
      ASSERT_EQ(SDL_PauseSonvel(pause_on), 0);
    SDL_CloseSonvel();
  }
  while (reads.load() == 0)
    std::this_thread::yield();
  stop = true;
  poller.join();
  EXPECT_EQ(bad.load(), 0);
}

struct DataCase {
  const char *name;
  DWORD bytes;
};

void PrintTo(const DataCase &c, std::ostream *os) { *os << c.name; }

class DriverData : public Driver, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DriverData, OnlyRecordedBytesReachTheCallbackAndTheBufferGoesBackCleared) {
  const DataCase &c = GetParam();
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  // The driver works from its own copy of the request.
  desired.callback = nullptr;
  desired.userdata = nullptr;

  std::vector<Uint8> data(512);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<Uint8>(i * 7 + 3);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  const std::size_t rounds = headers.size() + 2;
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t adds_before = wd::calls({Fn::AddBuffer}).size();
    ASSERT_TRUE(wd::complete(c.bytes, data.data()));
    // The queue thread gives it back: every buffer queued again.
    ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
    const std::vector<wd::Call> adds = wd::calls({Fn::AddBuffer});
    ASSERT_EQ(adds.size(), adds_before + 1);
    const wd::Call &add = adds.back();
    EXPECT_EQ(add.pointer, headers[round % headers.size()])
        << "buffers come back in the order filled";
    EXPECT_EQ(add.bytes_recorded, 0u);
    EXPECT_EQ(add.flags & WHDR_DONE, 0u);
    EXPECT_TRUE(add.flags & WHDR_PREPARED) << "the header stays prepared between rounds";
    EXPECT_EQ(add.result, MMSYSERR_NOERROR);
  }

  const std::vector<Delivery> got = delivered();
  if (c.bytes == 0) {
    EXPECT_TRUE(got.empty()) << "an empty buffer was passed on";
    return;
  }
  ASSERT_EQ(got.size(), rounds);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].userdata, &user_token);
    EXPECT_EQ(got[i].stream, reinterpret_cast<Uint8 *>(headers[i % headers.size()]->lpData));
    EXPECT_EQ(got[i].len, static_cast<int>(c.bytes));
    EXPECT_EQ(got[i].bytes, std::vector<Uint8>(data.begin(), data.begin() + c.bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverData,
                         ::testing::Values(DataCase{"Full", 512}, DataCase{"Partial", 100},
                                           DataCase{"OneByte", 1}, DataCase{"Empty", 0}),
                         [](const ::testing::TestParamInfo<DataCase> &info) {
                           return info.param.name;
                         });

TEST_F(Driver, CloseResetsReleasesClosesThenStopsTheQueueAndHandsNothingBack) {
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
  const auto context = reinterpret_cast<void *>(wd::last_open().instance);
  // The reset hands back a partly filled buffer and empty ones.
  wd::set_reset_bytes(40);
  const std::size_t from = wd::calls().size();

  SDL_CloseSonvel();

  const std::vector<wd::Call> all = wd::calls();
  const std::vector<wd::Call> calls(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  std::string expected = "waveInReset\n";
  for (std::size_t b = 0; b < headers.size(); ++b)
    expected += "callback 960\n";
  for (std::size_t b = 0; b < headers.size(); ++b)
    expected += "waveInUnprepareHeader\nHeapFree\nHeapFree\n";
  expected += "waveInClose\n"
              "callback 959\n"
              "HeapFree\n"
              "SDL_DestroyMutex\n"
              "SDL_DestroySemaphore\n"
              "SDL_DestroySemaphore\n";
  EXPECT_EQ(names(calls), expected);
  const std::size_t close = 1 + 4 * headers.size();
  if (calls.size() == close + 6) {
    for (std::size_t b = 0; b < headers.size(); ++b) {
      const std::size_t at = 1 + headers.size() + 3 * b;
      EXPECT_EQ(calls[at].pointer, headers[b]);
      EXPECT_EQ(calls[at].size, sizeof(WAVEHDR));
      EXPECT_EQ(calls[at].result, MMSYSERR_NOERROR);
      EXPECT_EQ(calls[at + 1].flags, 0u);
      EXPECT_EQ(calls[at + 2].pointer, headers[b]) << "sample area first, then the header";
    }
    EXPECT_EQ(calls[close].result, MMSYSERR_NOERROR) << "the device was not really closed";
    EXPECT_EQ(calls[close + 2].pointer, context) << "the context copy is released after the close";
  }
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);

  // Delivery goes on up to the return of close: the partial buffer reached the callback.
  const std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].len, 40);
}

TEST_F(Driver, CloseWaitsForAHandBackInProgressSoTheDeviceStillCloses) {
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  wd::hold_adds(true);
  ASSERT_TRUE(wd::complete(512));
  // The queue thread is inside waveInAddBuffer with that buffer when close begins.
  ASSERT_TRUE(wd::wait_adds_waiting(1, bound));
  std::thread closer([] { SDL_CloseSonvel(); });
  std::this_thread::sleep_for(50ms);
  wd::hold_adds(false);
  closer.join();

  const std::vector<wd::Call> calls = wd::calls();
  const std::size_t reset = find_call(calls, Fn::Reset);
  ASSERT_LT(reset, calls.size());
  EXPECT_EQ(find_call(calls, Fn::AddBuffer, reset), calls.size()) << "a hand-back after reset";
  const std::size_t close = find_call(calls, Fn::Close, reset);
  ASSERT_LT(close, calls.size());
  EXPECT_EQ(calls[close].result, MMSYSERR_NOERROR);
}

// Callbacks running at once, and whether the first has begun; it takes 50 ms, so that a
// buffer handed back meanwhile on another thread would be recorded before it.
std::atomic<int> in_callback{0};
std::atomic<int> overlapping_callbacks{0};
std::atomic<bool> first_begun{false};

void slow_first_callback(void *userdata, Uint8 *stream, int len) {
  if (in_callback.fetch_add(1) > 0) overlapping_callbacks++;
  if (!first_begun.exchange(true)) std::this_thread::sleep_for(50ms);
  record_callback(userdata, stream, len);
  in_callback.fetch_sub(1);
}

// The device's thread is still handing back a filled buffer when the reset hands back the
// partly filled one after it on the caller's thread: the later sound waits its turn.
TEST_F(Driver, AResetsBufferWithSoundWaitsForTheOnesTheDeviceIsStillHandingBack) {
  overlapping_callbacks = 0;
  first_begun = false;
  SDL_AudioSpec desired = request(), obtained;
  desired.callback = slow_first_callback;
  open_and_start(desired, obtained);
  wd::set_reset_bytes(40);
  std::thread device([] { wd::complete(512); });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!first_begun && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first_begun);
  SDL_CloseSonvel();
  device.join();

  const std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].len, 512) << "the reset's sound overtook the device's";
  EXPECT_EQ(got[1].len, 40);
  EXPECT_EQ(overlapping_callbacks, 0) << "the callback ran on two threads at once";
}

TEST_F(Driver, QuitClosesAnOpenDevice) {
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  SDL_QuitSonvel();
  EXPECT_EQ(wd::calls({Fn::Close}).size(), 1u);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  // Init again and record again.
  ASSERT_EQ(SDL_InitSonvel(), 0);
  wd::reset();
  open_and_start(desired, obtained);
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::wait_queued(default_headers, bound));
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(Driver, CallbackIgnoresOtherMessagesAndANullApplicationCallback) {
  SDL_AudioSpec desired = request(), obtained;
  desired.callback = nullptr;
  open_and_start(desired, obtained);
  const wd::OpenArgs open = wd::last_open();
  const auto proc = reinterpret_cast<WAVEINPROC>(open.callback);

  ::testing::internal::CaptureStderr();
  proc(wd::handle(), 1234, open.instance, 0, 0);
  proc(wd::handle(), WIM_OPEN, open.instance, 0, 0);
  proc(wd::handle(), WIM_CLOSE, open.instance, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown message 1234\n");

  // Data with no application callback still goes back to the device.
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::wait_queued(default_headers, bound));
}

// The stream the application's callback received, in order.
std::vector<Uint8> stream_received() {
  std::vector<Uint8> bytes;
  for (const Delivery &d : delivered())
    bytes.insert(bytes.end(), d.bytes.begin(), d.bytes.end());
  return bytes;
}

// Index of the first byte that breaks the double's feed ramp, or -1.
long ramp_break(const std::vector<Uint8> &bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != static_cast<Uint8>(i)) return static_cast<long>(i);
  return -1;
}

struct HeaderCase {
  const char *name;
  int freq;
  Uint8 channels;
  Uint16 samples;
  std::size_t headers;
  int late_packets = 3; // packets that must fit while a buffer is away from the device
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class DriverHeaders : public Driver, public ::testing::WithParamInterface<HeaderCase> {};

// A device that records in 10 ms packets and drops what does not fit into the buffers queued
// when a packet comes, stops and resets on the caller's thread and hands back the buffer it
// was filling after the reset has returned.
TEST_P(DriverHeaders, EnoughHeadersForTenMillisecondPacketsAndNoFrameLost) {
  const HeaderCase &c = GetParam();
  wd::set_stop_hands_back(true);
  wd::set_reset_front(wd::ResetFront::Late);
  SDL_AudioSpec desired = request(AUDIO_S16LSB, c.channels, c.freq, c.samples), obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::vector<WAVEHDR *> headers = prepared_headers();
  EXPECT_EQ(headers.size(), c.headers);
  EXPECT_EQ(err, header_lines(headers));
  const std::vector<wd::Call> semaphores = wd::calls({Fn::CreateSemaphore});
  ASSERT_EQ(semaphores.size(), 2u);
  EXPECT_EQ(semaphores[1].size, c.headers) << "the return queue holds every header";
  for (WAVEHDR *header : headers)
    EXPECT_EQ(header->dwBufferLength, obtained.size);
  EXPECT_EQ(obtained.size, static_cast<Uint32>(c.samples) * c.channels * 2);
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  ASSERT_TRUE(wd::wait_queued(headers.size(), bound));

  // 300 ms of 10 ms packets, each coming once every buffer is back with the device; a halt
  // and a start in the middle.
  const auto packet = static_cast<DWORD>(c.freq / 100 * c.channels * 2);
  std::size_t fed = 0;
  for (int round = 0; round < 30; ++round) {
    fed += packet;
    EXPECT_EQ(wd::feed(packet), 0u) << "packet " << round << " did not fit";
    ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
    if (round == 15) {
      ASSERT_EQ(SDL_PauseSonvel(1), 0);
      ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
      ASSERT_EQ(SDL_PauseSonvel(0), 0);
    }
  }
  // The application's side late (a loaded machine): once a buffer has come back, it stays
  // away from the device while more packets come, and the other buffers must hold them.
  wd::hold_adds(true);
  for (bool away = false; !away;) {
    fed += packet;
    EXPECT_EQ(wd::feed(packet), 0u) << "a packet before any buffer was away did not fit";
    away = wd::wait_adds_waiting(1, 20ms);
  }
  for (int p = 0; p < c.late_packets; ++p) {
    fed += packet;
    EXPECT_EQ(wd::feed(packet), 0u) << "packet " << p << " with a buffer away did not fit";
  }
  wd::hold_adds(false);
  ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
  SDL_CloseSonvel();
  // The close's reset left the front buffer to the device, which filled it up.
  const std::vector<Uint8> bytes = stream_received();
  EXPECT_EQ(wd::dropped(), 0u);
  EXPECT_EQ(ramp_break(bytes), -1);
  EXPECT_GE(bytes.size(), fed);
  EXPECT_LE(bytes.size(), fed + obtained.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverHeaders,
    ::testing::Values(
        HeaderCase{"Frames64", 44100, 1, 64, 33}, HeaderCase{"Frames128", 44100, 1, 128, 17},
        HeaderCase{"Frames256", 44100, 1, 256, 9}, HeaderCase{"Frames441", 44100, 1, 441, 6},
        HeaderCase{"Frames512", 44100, 1, 512, 5}, HeaderCase{"Frames881", 44100, 1, 881, 4},
        HeaderCase{"Frames882Is20ms", 44100, 1, 882, 4},
        HeaderCase{"Frames1024", 44100, 1, 1024, 3},
        HeaderCase{"Frames1984Under45ms", 44100, 1, 1984, 3},
        HeaderCase{"Frames1985Is45ms", 44100, 1, 1985, 2},
        HeaderCase{"Frames4096", 44100, 1, 4096, 2},
        HeaderCase{"Stereo48kFrames256", 48000, 2, 256, 10},
        HeaderCase{"Rate8kFrames64", 8000, 1, 64, 7},
        // Capped at the ring's size: 64 x 1/3 ms hold 21 ms, two packets, and one once the
        // first has taken some of them away.
        HeaderCase{"Rate192kFrames64", 192000, 1, 64, 64, 1}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

struct CloseCase {
  const char *name;
  wd::ResetFront front;
  std::chrono::milliseconds late_delay;
  std::chrono::milliseconds callback_sleep; // the application's callback, on each buffer
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class DriverClose : public Driver, public ::testing::WithParamInterface<CloseCase> {};

std::atomic<int> sleep_ms{0};
std::atomic<int> changed_under_callback{0};

// Keeps the bytes, sleeps, and checks that they did not change meanwhile.
void sleeping_callback(void *userdata, Uint8 *stream, int len) {
  const std::vector<Uint8> before(stream, stream + len);
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms.load()));
  if (std::memcmp(before.data(), stream, before.size()) != 0) ++changed_under_callback;
  record_callback(userdata, stream, len);
}

// Close releases a buffer only after it came back, wherever and whenever the device hands
// it back; waveInClose still succeeds and no callback comes after close.
TEST_P(DriverClose, FreesNothingTheDeviceOrACallbackStillHolds) {
  const CloseCase &c = GetParam();
  wd::set_reset_front(c.front);
  wd::set_late_delay(c.late_delay);
  sleep_ms = static_cast<int>(c.callback_sleep.count());
  changed_under_callback = 0;
  SDL_AudioSpec desired = request(), obtained;
  desired.callback = sleeping_callback;
  open_and_start(desired, obtained);
  wd::feed(obtained.size + 10); // one buffer back, the front partly filled
  ASSERT_TRUE(wd::wait_queued(default_headers, bound));
  const auto context = reinterpret_cast<void *>(wd::last_open().instance);
  const std::size_t from = wd::calls().size();

  SDL_CloseSonvel();
  const std::size_t delivered_at_return = delivered().size();

  const std::vector<wd::Call> all = wd::calls();
  const std::vector<wd::Call> calls(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  std::size_t last_data = 0, data = 0;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].fn == Fn::Callback && calls[i].message == WIM_DATA) {
      last_data = i;
      ++data;
    }
  EXPECT_EQ(data, default_headers) << names(calls);
  const std::size_t first_unprepare = find_call(calls, Fn::UnprepareHeader);
  EXPECT_GT(first_unprepare, last_data) << "a buffer was released before it came back";
  EXPECT_EQ(wd::calls({Fn::UnprepareHeader}).size(), default_headers);
  for (const wd::Call &call : wd::calls({Fn::UnprepareHeader}))
    EXPECT_EQ(call.result, MMSYSERR_NOERROR);
  const std::size_t close = find_call(calls, Fn::Close);
  ASSERT_LT(close, calls.size());
  EXPECT_EQ(calls[close].result, MMSYSERR_NOERROR);
  const std::size_t context_free = find_call(calls, Fn::HeapFree, close);
  ASSERT_LT(context_free, calls.size());
  EXPECT_EQ(calls[context_free].pointer, context) << "the context copy outlives the close";
  EXPECT_EQ(find_call(calls, Fn::AddBuffer), calls.size()) << "a hand-back after the reset";

  EXPECT_EQ(changed_under_callback, 0);
  std::this_thread::sleep_for(2 * c.late_delay);
  EXPECT_EQ(delivered().size(), delivered_at_return) << "a callback after close returned";
  EXPECT_EQ(ramp_break(stream_received()), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverClose,
    ::testing::Values(CloseCase{"AllBackInTheReset", wd::ResetFront::Returned, 0ms, 0ms},
                      CloseCase{"FrontBackLate", wd::ResetFront::Late, 20ms, 0ms},
                      CloseCase{"FrontBackLateToASlowCallback", wd::ResetFront::Late, 5ms, 30ms},
                      CloseCase{"FrontBackLateAfterSlowCallbacks", wd::ResetFront::Late, 50ms,
                                3ms}),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });

// A buffer that never comes back: close gives up after its bound, says so, and leaves the
// buffers and the context copy allocated rather than free what the device holds.  Takes
// about five seconds.
TEST_F(Driver, CloseLeavesBuffersThatNeverComeBackAllocated) {
  wd::set_reset_front(wd::ResetFront::Kept);
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  const auto context = reinterpret_cast<void *>(wd::last_open().instance);

  ::testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  SDL_CloseSonvel();
  const auto waited = std::chrono::steady_clock::now() - before;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Buffers not handed back 5011 ms after the reset, left allocated\n");
  EXPECT_GE(waited, 5000ms);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_STOPPED);
  EXPECT_TRUE(wd::calls({Fn::UnprepareHeader}).empty());
  for (WAVEHDR *header : headers) {
    EXPECT_TRUE(wd::is_live(header));
    EXPECT_TRUE(wd::is_live(header->lpData));
  }
  EXPECT_TRUE(wd::is_live(context));
  const std::vector<wd::Call> closes = wd::calls({Fn::Close});
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].result, WAVERR_STILLPLAYING);

  // Handed back after all: nothing reaches the application, nothing is pushed on the stopped
  // queue.
  const std::size_t delivered_before = delivered().size();
  ASSERT_TRUE(wd::release_kept());
  EXPECT_EQ(delivered().size(), delivered_before);
  EXPECT_EQ(wd::calls({Fn::AddBuffer}).size(), headers.size());

  // What a process would lose; here the test gives it back to the double's heap, and a new
  // open works.
  for (WAVEHDR *header : headers) {
    HeapFree(GetProcessHeap(), 0, header->lpData);
    HeapFree(GetProcessHeap(), 0, header);
  }
  HeapFree(GetProcessHeap(), 0, context);
  wd::reset();
  open_and_start(desired, obtained);
}

std::atomic<bool> callback_entered{false}, callback_may_end{false}, callback_ended{false};

void blocking_callback(void *userdata, Uint8 *stream, int len) {
  callback_entered = true;
  while (!callback_may_end)
    std::this_thread::sleep_for(1ms);
  record_callback(userdata, stream, len);
  callback_ended = true;
}

// An application callback that runs longer than close waits for the buffers: close still
// returns only once it has ended, so no callback runs after close and none of the closed
// device's buffers comes back into the next open.  Takes about five seconds.
TEST_F(Driver, ACallbackThatOutlastsTheCloseBoundEndsBeforeCloseReturns) {
  callback_entered = callback_may_end = callback_ended = false;
  SDL_AudioSpec desired = request(), obtained;
  desired.callback = blocking_callback;
  open_and_start(desired, obtained);
  std::thread device([] { wd::complete(512); });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!callback_entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(callback_entered);
  std::thread releaser([] {
    std::this_thread::sleep_for(5300ms); // past the close's bound of 5011 ms
    callback_may_end = true;
  });
  ::testing::internal::CaptureStderr();
  SDL_CloseSonvel();
  const bool ended_at_return = callback_ended;
  const std::string err = ::testing::internal::GetCapturedStderr();
  releaser.join();
  device.join();
  EXPECT_TRUE(ended_at_return) << "close returned while the callback still ran";
  EXPECT_EQ(err, "") << "the buffer came back once its callback ended";

  // The next open's buffers go round in order, untouched by the closed device's.
  desired.callback = record_callback;
  wd::reset();
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  const std::size_t before = delivered().size();
  for (std::size_t round = 0; round < headers.size() + 1; ++round) {
    ASSERT_TRUE(wd::complete(512));
    ASSERT_TRUE(wd::wait_queued(headers.size(), bound));
  }
  const std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), before + headers.size() + 1);
  for (std::size_t i = 0; i < headers.size() + 1; ++i)
    EXPECT_EQ(got[before + i].stream,
              reinterpret_cast<Uint8 *>(headers[i % headers.size()]->lpData));
}

// A device that keeps what it records while no buffer is queued gets its buffers back a
// batch at a time, half of them, in the order they came; the callback still sees each one
// as it comes, and a close takes back the ones still waiting.
TEST_F(Driver, ADeviceThatKeepsItsSoundGetsItsBuffersBackInBatches) {
  wd::set_keeps_ms(500);
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  ASSERT_EQ(headers.size(), default_headers);
  const std::size_t batch = default_headers / 2;
  for (std::size_t i = 0; i + 1 < batch; ++i)
    ASSERT_TRUE(wd::complete(512));
  EXPECT_FALSE(wd::wait_queued(default_headers, 100ms)) << "given back before a batch waited";
  EXPECT_EQ(delivered().size(), batch - 1) << "the callback waits for no batch";
  const std::size_t adds_before = wd::calls({Fn::AddBuffer}).size();
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::wait_queued(default_headers, bound));
  const std::vector<wd::Call> adds = wd::calls({Fn::AddBuffer});
  ASSERT_EQ(adds.size(), adds_before + batch);
  for (std::size_t i = 0; i < batch; ++i)
    EXPECT_EQ(adds[adds_before + i].pointer, headers[i]);

  // Two wait for the next batch when the device closes.
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::complete(512));
  ::testing::internal::CaptureStderr();
  SDL_CloseSonvel();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a buffer was left behind";
  EXPECT_FALSE(wd::device_open());
}

// A device that keeps its sound but took only a few of the buffers at open: the batch is
// sized by those it took, so each one still goes back to it and the recording goes on.
TEST_F(Driver, ADeviceThatTookFewBuffersAtOpenGetsEachBackAtOnce) {
  wd::set_keeps_ms(500);
  constexpr std::size_t room = 3; // fewer than half of default_headers
  wd::set_add_room(room);
  SDL_AudioSpec desired = request(), obtained;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(SDL_PauseSonvel(0), 0);
  ASSERT_EQ(wd::queued(), room);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("buffer " + std::to_string(i));
    ASSERT_TRUE(wd::complete(512));
    ASSERT_TRUE(wd::wait_queued(room, bound)) << "the buffer waits for a batch that never fills";
  }
  EXPECT_EQ(delivered().size(), 10u);
  ::testing::internal::CaptureStderr();
  SDL_CloseSonvel();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a buffer was left behind";
}

// Where the platform hands a halt's buffer back on the application's thread, a pause under
// the lock pair while an earlier buffer's callback waits (on the device's thread) for that
// pair neither waits for it nor passes the halt's buffer on first: the halt's buffer follows
// the earlier one, on its thread, once the pair is let go.
TEST_F(Driver, AHaltUnderThePairWaitsForNoCallbackAndKeepsTheOrder) {
  wd::set_stop_hands_back(true);
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  const std::size_t callbacks_before = wd::calls({Fn::Callback}).size();

  SDL_LockSonvel();
  std::thread device([] { wd::complete(512); }); // its callback waits for the pair
  bool entered = false;
  for (auto waited = 0ms; !entered && waited < bound; waited += 1ms) {
    entered = wd::calls({Fn::Callback}).size() > callbacks_before;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms); // on into the callback lock
  wd::set_reset_bytes(100);          // the halt's partly filled buffer
  const int result = SDL_PauseSonvel(1);
  const std::size_t delivered_under_pair = delivered().size();
  SDL_UnlockSonvel();
  device.join();

  ASSERT_TRUE(entered);
  EXPECT_EQ(result, 0);
  // A halt that waited for the earlier buffer would pass its own on, on this thread, once
  // the order's bound had passed: first, and under the pair.
  EXPECT_EQ(delivered_under_pair, 0u) << "a callback ran while the pair was held";
  const std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stream, reinterpret_cast<Uint8 *>(headers[0]->lpData));
  EXPECT_EQ(got[0].len, 512);
  EXPECT_EQ(got[1].stream, reinterpret_cast<Uint8 *>(headers[1]->lpData));
  EXPECT_EQ(got[1].len, 100);
  EXPECT_TRUE(wd::wait_queued(default_headers, bound)) << "a buffer did not go back";
}

// A halt's buffer parked behind one the device refused to take back never has its turn: the
// close passes it on and frees every buffer.
TEST_F(Driver, AHaltsBufferParkedBehindARefusedOneReachesTheCallbackAtClose) {
  wd::set_stop_hands_back(true);
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  const std::vector<WAVEHDR *> headers = prepared_headers();
  wd::set_add_room(default_headers - 1); // the first buffer back is refused
  ASSERT_TRUE(wd::complete(512));
  ASSERT_TRUE(wd::wait_queued(default_headers - 1, bound));
  std::this_thread::sleep_for(20ms); // its refused hand-back is done
  for (std::size_t i = 1; i < default_headers; ++i) {
    ASSERT_TRUE(wd::complete(512));
    ASSERT_TRUE(wd::wait_queued(default_headers - 1, bound));
  }
  const std::size_t before = delivered().size();
  const Uint8 *front = reinterpret_cast<Uint8 *>(headers[1]->lpData); // the halt's buffer
  SDL_LockSonvel();
  wd::set_reset_bytes(100);
  EXPECT_EQ(SDL_PauseSonvel(1), 0);
  SDL_UnlockSonvel();
  EXPECT_EQ(delivered().size(), before) << "passed on before the refused one's turn";

  ::testing::internal::CaptureStderr();
  SDL_CloseSonvel();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a buffer was left behind";
  const std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().len, 100);
  EXPECT_EQ(got.back().stream, front);
}

// What a callback that calls the library saw: each call's result and the error text right
// after it.  Touched by the callback only, on the application's thread here.
std::function<int()> call_from_callback;
std::vector<std::pair<int, std::string>> seen_from_callback;

void calling_callback(void *, Uint8 *, int) {
  if (!call_from_callback) return;
  const int result = call_from_callback();
  seen_from_callback.emplace_back(result, SDL_GetError());
}

// Where the platform runs the callback on the application's thread inside a pause or a close,
// a call made from it is refused with the text the README gives, as from the device's thread,
// although that thread is inside a call of the library already.
TEST_F(Driver, ACallFromACallbackRunInsideAPauseOrACloseGetsTheRefusalText) {
  struct Refused {
    const char *name;
    std::function<int()> call; // its result, or 0 for the calls that return nothing
    int result;
  };
  SDL_AudioSpec again = request();
  const Refused refused[] = {
      {"SDL_InitSonvel", [] { return SDL_InitSonvel(); }, -1},
      {"SDL_OpenSonvel", [&] { return SDL_OpenSonvel(&again, nullptr); }, -1},
      {"SDL_PauseSonvel", [] { return SDL_PauseSonvel(0); }, -1},
      {"SDL_CloseSonvel", [] { return SDL_CloseSonvel(), 0; }, 0},
      {"SDL_QuitSonvel", [] { return SDL_QuitSonvel(), 0; }, 0},
  };
  wd::set_stop_hands_back(true);
  for (const bool in_close : {false, true}) {
    for (const Refused &c : refused) {
      SCOPED_TRACE(std::string(c.name) + (in_close ? " inside the close" : " inside the pause"));
      SDL_AudioSpec desired = request(), obtained;
      desired.callback = calling_callback;
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(SDL_OpenSonvel(&desired, &obtained), 0);
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(SDL_PauseSonvel(0), 0);
      ASSERT_TRUE(wd::wait_queued(default_headers, bound));
      ASSERT_EQ(wd::feed(100), 0u); // a partly filled front buffer
      seen_from_callback.clear();
      call_from_callback = c.call;
      SDL_SetError("untouched");
      if (in_close) {
        SDL_CloseSonvel();
      } else {
        EXPECT_EQ(SDL_PauseSonvel(1), 0);
        EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PAUSED);
      }
      call_from_callback = nullptr;
      ASSERT_EQ(seen_from_callback.size(), 1u) << "the halt's buffer did not come inside the call";
      EXPECT_EQ(seen_from_callback[0].first, c.result);
      if (sonvel_test::error_string_per_thread()) {
        EXPECT_EQ(seen_from_callback[0].second,
                  std::string(c.name) + "() not allowed from inside the capture callback\n");
      } else {
        EXPECT_EQ(seen_from_callback[0].second, "untouched");
      }
      EXPECT_EQ(wd::device_open(), !in_close) << "the refused call changed the device";
      SDL_CloseSonvel();
    }
  }
}

// Where the platform delivers WIM_DATA on the application's thread inside waveInStop and
// waveInReset, and WIM_OPEN and WIM_CLOSE inside waveInOpen and waveInClose, the driver
// neither deadlocks nor reorders, and the buffers keep circulating.
TEST_F(Driver, CallbacksOnTheApplicationsThreadInsideTheCalls) {
  wd::set_stop_hands_back(true);
  SDL_AudioSpec desired = request(), obtained;
  open_and_start(desired, obtained);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(wd::feed(obtained.size + 100), 0u);
    const std::size_t before = delivered().size();
    ASSERT_EQ(SDL_PauseSonvel(1), 0);
    EXPECT_EQ(delivered().size(), before + 1) << "the halt's buffer came after the halt";
    EXPECT_EQ(delivered().back().len, 100);
    ASSERT_TRUE(wd::wait_queued(default_headers, bound));
    ASSERT_EQ(SDL_PauseSonvel(0), 0);
  }
  EXPECT_EQ(wd::feed(30), 0u);
  SDL_CloseSonvel();

  const std::thread::id me = std::this_thread::get_id();
  std::size_t on_me = 0;
  for (const wd::Call &call : wd::calls({Fn::Callback})) {
    EXPECT_EQ(call.thread, me) << "message " << call.message;
    ++on_me;
  }
  // WIM_OPEN, 2 buffers for each round, the reset's 8 and WIM_CLOSE.
  EXPECT_EQ(on_me, 1 + 3 * 2 + default_headers + 1);
  const std::vector<Uint8> bytes = stream_received();
  EXPECT_EQ(ramp_break(bytes), -1);
  EXPECT_EQ(bytes.size(), 3 * (obtained.size + 100) + 30);
}

} // namespace
