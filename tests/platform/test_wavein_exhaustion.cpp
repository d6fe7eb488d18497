// Running out of descriptors, then of address space, is not "no device": an open that fails
// for it says so with MMSYSERR_NOMEM and the cause in errno, and once the limit is raised
// again the next open records.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "exhaustion.h"
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using sonvel_test::Descriptors;
using sonvel_test::ExhaustionCase;
using sonvel_test::exhaustion_cases;
using sonvel_test::RampLayer;
using sonvel_test::Recorder;
using sonvel_test::sanitized;
using sonvel_test::Watchdog;

namespace {

class LayerExhaustion : public RampLayer, public ::testing::WithParamInterface<ExhaustionCase> {
protected:
  void SetUp() override {
    // Checked ahead of the base SetUp, so a skipped case starts nothing.
    if (GetParam().resource == RLIMIT_AS && sanitized)
      GTEST_SKIP() << "a sanitizer's own reservations leave no address space to limit";
    RampLayer::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for here
    // before serving.
    if (!IsSkipped()) serve();
  }
};

} // namespace

TEST_P(LayerExhaustion, OpenSaysWhyAndWorksOnceRaised) {
  const ExhaustionCase c = GetParam();
  if (c.alsa_only && !sonvel_test::alsa_backend_chosen())
    GTEST_SKIP() << "seven descriptors are enough for the sound server's own protocol; the case "
                    "runs with SONVEL_BACKEND=alsa";
  Watchdog dog("opening when out of a resource", 60s);
  ASSERT_EQ(1u, waveInGetNumDevs());
  rlimit saved;
  ASSERT_EQ(0, getrlimit(c.resource, &saved));
  const rlimit low = sonvel_test::exhausted_limit(c, saved);
  ASSERT_EQ(0, setrlimit(c.resource, &low));
  Recorder starved;
  MMRESULT rc;
  int cause;
  {
    std::unique_ptr<Descriptors> taken;
    if (c.resource == RLIMIT_NOFILE) taken = std::make_unique<Descriptors>(c.spare);
    errno = 0;
    rc = starved.open(Recorder::pcm_format(44100, 1, 16));
    cause = errno;
  }
  ASSERT_EQ(0, setrlimit(c.resource, &saved));
  if (rc == MMSYSERR_NOERROR) waveInClose(starved.handle);
  std::printf("%s: the open gave %u, errno %d (%s)\n", c.name, rc, cause, std::strerror(cause));
  if (rc != MMSYSERR_NOERROR || !c.may_open) {
    EXPECT_EQ(MMRESULT(MMSYSERR_NOMEM), rc) << "not 'no device'";
    EXPECT_NE(0, cause) << "errno names no cause";
  }

  // Raised again: the next open records.
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 512);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  EXPECT_TRUE(rec.wait_data(20, 10s)) << "nothing recorded once the limit was raised";
  EXPECT_EQ(1u, waveInGetNumDevs());
}

INSTANTIATE_TEST_SUITE_P(Limits, LayerExhaustion, ::testing::ValuesIn(exhaustion_cases),
                         [](const auto &info) { return std::string(info.param.name); });
