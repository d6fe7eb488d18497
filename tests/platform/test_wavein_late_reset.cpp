// The layer's test switch that makes a reset hand the buffer being filled back late, as the
// Windows platform's reset does: what comes back when, on which thread, and what a close
// does with a buffer still kept.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"
#include "wavein_test_hooks.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using sonvel_test::Feeder;
using sonvel_test::Message;
using sonvel_test::PulseServer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;
using sonvel_test::close_left_open;
using sonvel_test::s16_at;
using sonvel_test::serve_ramp;

namespace {

constexpr unsigned late_ms = 150;

struct LateCase {
  const char *name;
  bool stop_first;    // a stopped device keeps nothing back
  bool close_at_once; // close right after the reset: the kept buffer comes before WIM_CLOSE
};

class LayerLateReset : public ::testing::TestWithParam<LateCase> {
protected:
  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
    serve_ramp(server, feeder);
  }
  void TearDown() override {
    sonvel_wavein_late_reset(0);
    close_left_open(rec);
    if (feeder) feeder->stop();
  }

  PulseServer server;
  std::unique_ptr<Feeder> feeder;
  Recorder rec;
};

std::vector<Message> data_of(const std::vector<Message> &messages) {
  std::vector<Message> out;
  for (const auto &m : messages)
    if (m.message == WIM_DATA) out.push_back(m);
  return out;
}

} // namespace

TEST_P(LayerLateReset, FrontBufferComesBackLate) {
  const LateCase c = GetParam();
  Watchdog dog("a late reset", 30s);
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 44100 * 2); // a second each: neither fills during the test
  WAVEHDR *front = rec.headers[0].get(), *back = rec.headers[1].get();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  std::this_thread::sleep_for(200ms);
  if (c.stop_first) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(rec.handle));
  }
  sonvel_wavein_late_reset(late_ms);
  const auto reset_at = std::chrono::steady_clock::now();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));

  auto data = data_of(rec.messages_copy());
  if (c.stop_first) {
    // The stop gave the partial front back; the reset hands the other one back at once.
    ASSERT_EQ(2u, data.size());
    EXPECT_FALSE(front->dwFlags & WHDR_INQUEUE);
    EXPECT_FALSE(back->dwFlags & WHDR_INQUEUE);
    return;
  }
  ASSERT_EQ(1u, data.size()) << "only the buffer behind the front one comes back at once";
  EXPECT_EQ(back, data[0].header);
  EXPECT_EQ(0u, data[0].bytes);
  EXPECT_TRUE(front->dwFlags & WHDR_INQUEUE) << "the front buffer stays with the device";
  EXPECT_EQ(MMRESULT(WAVERR_STILLPLAYING),
            waveInUnprepareHeader(rec.handle, front, sizeof(WAVEHDR)));
  EXPECT_EQ(MMRESULT(MMSYSERR_INVALPARAM), waveInAddBuffer(rec.handle, front, sizeof(WAVEHDR)));

  if (c.close_at_once) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(rec.handle)) << "the kept buffer is not queued";
    const auto messages = rec.messages_copy();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(UINT(WIM_CLOSE), messages.back().message);
    const Message &late = messages[messages.size() - 2];
    EXPECT_EQ(UINT(WIM_DATA), late.message);
    EXPECT_EQ(front, late.header) << "the kept buffer comes back before WIM_CLOSE";
    EXPECT_GT(late.bytes, 0u);
    rec.handle = nullptr;
    return;
  }
  ASSERT_TRUE(rec.wait_data(2, 5s)) << "the kept buffer never came back";
  const auto came = std::chrono::steady_clock::now();
  data = data_of(rec.messages_copy());
  ASSERT_EQ(2u, data.size());
  const Message &late = data[1];
  EXPECT_EQ(front, late.header);
  // (The layer's clock counts whole milliseconds: allow it one.)
  EXPECT_GE(came - reset_at, std::chrono::milliseconds(late_ms - 1)) << "it came too early";
  EXPECT_GT(late.bytes, 0u) << "it keeps the bytes recorded into it";
  EXPECT_TRUE(late.flags & WHDR_DONE);
  EXPECT_FALSE(late.flags & WHDR_INQUEUE);
  EXPECT_EQ(rec.messages_copy().front().thread, late.thread) << "on the callback thread";
  for (size_t i = 1; i < late.bytes / 2; ++i)
    ASSERT_EQ(uint16_t(s16_at(late.data, i - 1) + 1), s16_at(late.data, i))
        << "its bytes are the ramp, at sample " << i;
  EXPECT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(rec.handle, front, sizeof(WAVEHDR)));
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerLateReset,
                         ::testing::Values(LateCase{"recording", false, false},
                                           LateCase{"closed_at_once", false, true},
                                           LateCase{"stopped_first", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });
