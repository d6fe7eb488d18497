// A process that records forks: the child, which has none of the parent's threads, takes the
// inherited device down (or just exits) promptly without touching the parent's sound-server
// connection, and the parent records on without a gap.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "forked_child.h"
#include "pulse_server.h"
#include "ramp_check.h"
#include "recorder.h"
#include "sound_server.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sonvel_test::Message;
using sonvel_test::now_us;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;
using sonvel_test::joined_data;
using sonvel_test::s16_at;

namespace {

// What the child did, sent back through a pipe.
struct ChildReport {
  MMRESULT start, add, stop, reset, unprepare[2], close, after_close;
  int still_queued;   // headers still marked with the device after the reset
  int64_t closing_us; // stop, reset, unprepare and close together
};

// What the child does with the device it inherited.
enum class ChildDoes { takes_device_down, exits_at_once };

struct ForkCase {
  const char *name;
  ChildDoes does;
  unsigned forks;
};

// Runs in the child: only the layer's calls, the clock, write and _exit.
[[noreturn]] void child_takes_device_down(Recorder &rec, int report_fd) {
  ChildReport r{};
  WAVEHDR spare;
  std::memset(&spare, 0, sizeof spare);
  std::vector<char> area(512);
  spare.lpData = area.data();
  spare.dwBufferLength = 512;
  const int64_t begin = now_us();
  r.start = waveInStart(rec.handle);
  waveInPrepareHeader(rec.handle, &spare, sizeof spare);
  r.add = waveInAddBuffer(rec.handle, &spare, sizeof spare);
  r.stop = waveInStop(rec.handle);
  r.reset = waveInReset(rec.handle);
  for (int i = 0; i < 2; ++i) {
    WAVEHDR *h = rec.headers[size_t(i)].get();
    if (h->dwFlags & WHDR_INQUEUE) ++r.still_queued;
    r.unprepare[i] = waveInUnprepareHeader(rec.handle, h, sizeof(WAVEHDR));
  }
  r.close = waveInClose(rec.handle);
  r.closing_us = now_us() - begin;
  r.after_close = waveInReset(rec.handle);
  ssize_t n = write(report_fd, &r, sizeof r);
  _exit(n == ssize_t(sizeof r) ? 0 : 3);
}

class LayerFork : public sonvel_test::RampLayerOn<sonvel_test::SoundServer>,
                  public ::testing::WithParamInterface<ForkCase> {
protected:
  void SetUp() override {
    RampLayerOn::SetUp();
    if (!IsSkipped()) serve();
  }
};

} // namespace

TEST_P(LayerFork, ChildLeavesTheParentRecording) {
  const ForkCase c = GetParam();
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 512); // 256 frames, 5.8 ms: the parent's device is busy at the fork
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  ASSERT_TRUE(rec.wait_data(50, 20s));

  // Forked again and again, so that some forks come while the parent's threads are inside
  // the layer's calls (the requeuing thread queues a buffer every 5.8 ms).
  int64_t slowest_child_us = 0, slowest_closing_us = 0;
  for (unsigned k = 0; k < c.forks; ++k) {
    SCOPED_TRACE("fork " + std::to_string(k));
    const auto end = sonvel_test::run_child<ChildReport>([&](int report_fd) {
      if (c.does == ChildDoes::exits_at_once) std::exit(7);
      child_takes_device_down(rec, report_fd);
    });
    ASSERT_TRUE(end.forked) << std::strerror(errno);
    slowest_child_us = std::max(slowest_child_us, end.lived_us);
    ASSERT_TRUE(end.exited()) << "the child ended by " << end.how();
    if (c.does == ChildDoes::exits_at_once) {
      EXPECT_EQ(7, end.code());
      continue;
    }
    ASSERT_EQ(0, end.code());
    ASSERT_TRUE(end.reported);
    const ChildReport &r = end.report;
    slowest_closing_us = std::max(slowest_closing_us, r.closing_us);
    EXPECT_EQ(MMRESULT(MMSYSERR_NODRIVER), r.start) << "nothing records in the child";
    EXPECT_EQ(MMRESULT(MMSYSERR_NODRIVER), r.add);
    EXPECT_EQ(MMRESULT(MMSYSERR_NOERROR), r.stop);
    EXPECT_EQ(MMRESULT(MMSYSERR_NOERROR), r.reset);
    EXPECT_EQ(0, r.still_queued) << "the reset left buffers with the device";
    EXPECT_EQ(MMRESULT(MMSYSERR_NOERROR), r.unprepare[0]);
    EXPECT_EQ(MMRESULT(MMSYSERR_NOERROR), r.unprepare[1]);
    EXPECT_EQ(MMRESULT(MMSYSERR_NOERROR), r.close);
    EXPECT_EQ(MMRESULT(MMSYSERR_INVALHANDLE), r.after_close);
    EXPECT_LT(r.closing_us, 500000) << "the child's close is not prompt";
    std::this_thread::sleep_for(std::chrono::milliseconds(k % 7)); // forks at varied moments
  }
  std::printf("%u forks: children ended within %.1f ms of the fork", c.forks,
              double(slowest_child_us) / 1000);
  if (c.does == ChildDoes::takes_device_down)
    std::printf("; stop, reset, unprepare and close took at most %.2f ms in them",
                double(slowest_closing_us) / 1000);
  std::printf("\n");

  // The parent records on, and its ramp has no gap across the fork.
  const size_t before = rec.data_messages();
  ASSERT_TRUE(rec.wait_data(before + 150, 20s)) << "the parent stopped recording";
  rec.stop_circulating();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(rec.handle));
  const std::vector<uint8_t> all = joined_data(rec.messages_copy());
  ASSERT_GT(all.size(), 2u);
  // From the ramp's first frame: a clocked source (PipeWire's) sends silence before it.
  const sonvel_test::RampReport ramp = sonvel_test::read_ramp(all, server.options());
  EXPECT_TRUE(ramp.unbroken()) << "the parent's ramp: " << ramp.describe();
  EXPECT_TRUE(ramp.only_silence_before) << ramp.describe();
  if (server.kind() == sonvel_test::ServerKind::pulse) {
    EXPECT_EQ(0, ramp.start) << ramp.describe();
  }
  for (const Message &m : rec.messages_copy())
    EXPECT_NE(UINT(WIM_CLOSE), m.message) << "the child's close reached the parent";
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerFork,
                         ::testing::Values(ForkCase{"takes_device_down",
                                                    ChildDoes::takes_device_down, 40},
                                           ForkCase{"exits_at_once", ChildDoes::exits_at_once, 10}),
                         [](const auto &info) { return std::string(info.param.name); });
