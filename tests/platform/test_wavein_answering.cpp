// Counting and opening on a server that answers, however slowly: one slow in every reply or
// slow to set up the stream (a proxy holds its packets back) opens within the bound on the
// server's protocol, whichever way SONVEL_BACKEND leaves open; and one that was frozen and
// runs again is used again at once, not after the give-up window.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "chosen_backend.h"
#include "pulse_server.h"
#include "recorder.h"
#include "slow_proxy.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

using namespace std::chrono_literals;
using sonvel_test::ChosenBackend;
using sonvel_test::ProxyDelays;
using sonvel_test::RampLayer;
using sonvel_test::Recorder;
using sonvel_test::SlowProxy;
using sonvel_test::Watchdog;
using sonvel_test::ms_since;
using Clock = std::chrono::steady_clock;

namespace {

enum class Way { server, alsa };

// Which way this process's one recording reached the server: its own client, named after
// the program, or the ALSA plugin's, whose name holds the program's in brackets.
Way way_of_recording(const sonvel_test::PulseServer &server) {
  std::string command;
  for (const std::string &entry : server.client_environment())
    command += entry + " ";
  command += "pactl list clients 2>&1";
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
      out.append(chunk, n);
    pclose(p);
  }
  const std::string program = program_invocation_short_name;
  return out.find("application.name = \"" + program + "\"") != std::string::npos ? Way::server
                                                                                 : Way::alsa;
}

class Answering : public RampLayer {
protected:
  void SetUp() override {
    RampLayer::SetUp();
    if (!IsSkipped()) {
      ASSERT_NO_FATAL_FAILURE(serve());
    }
  }

  // Opens within the bound, records the ramp, and says which way it went.
  void open_and_record(Way expected) {
    const auto start = Clock::now();
    const MMRESULT opened = rec.open(Recorder::pcm_format(44100, 1, 16));
    const double open_ms = ms_since(start);
    std::printf("  the open answered %u in %.1f ms\n", opened, open_ms);
    ASSERT_EQ(MMSYSERR_NOERROR, opened);
    EXPECT_LT(open_ms, 1100.0) << "not within the open's bound";
    EXPECT_EQ(expected, way_of_recording(server)) << "0: the server's protocol, 1: ALSA";
    rec.add_buffers(4, 1024);
    rec.circulate();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
    feeder->start();
    EXPECT_TRUE(rec.wait_data(8, 10s)) << "nothing recorded";
  }
};

struct SlowCase {
  const char *name;
  const char *backend; // SONVEL_BACKEND, or null
  ProxyDelays delays;
};

class SlowServer : public Answering, public ::testing::WithParamInterface<SlowCase> {};

const SlowCase slow_cases[] = {
    // Every reply 170-190 ms late: the connection is up in about 360 ms, the stream in 550.
    {"every_reply_unset", nullptr, {0, 170, 190}},
    {"every_reply_pulse", "pulse", {0, 170, 190}},
    // Answers at once, then 600 ms to set up the stream.
    {"slow_stream_unset", nullptr, {2, 600, 600}},
    {"slow_stream_pulse", "pulse", {2, 600, 600}},
};

} // namespace

TEST_P(SlowServer, CountsAndOpensOnItsProtocolWithinTheBound) {
  const SlowCase c = GetParam();
  Watchdog dog(c.name, 60s);
  ChosenBackend chosen(c.backend);
  SlowProxy proxy;
  ASSERT_TRUE(proxy.start(server.dir(), c.delays)) << proxy.error();
  const auto start = Clock::now();
  EXPECT_EQ(1u, waveInGetNumDevs());
  const double count_ms = ms_since(start);
  std::printf("%s: counted in %.1f ms\n", c.name, count_ms);
  EXPECT_LT(count_ms, 900.0) << "not within the count's bound";
  open_and_record(Way::server);
  sonvel_test::close_left_open(rec); // while the proxy still carries its connection
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowServer, ::testing::ValuesIn(slow_cases),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct StallCase {
  const char *name;
  const char *backend;
  Way way;
};

class StallAndContinue : public Answering, public ::testing::WithParamInterface<StallCase> {};

} // namespace

TEST_P(StallAndContinue, TheNextCountAndOpenUseTheServerAgain) {
  const StallCase c = GetParam();
  Watchdog dog(c.name, 60s);
  ChosenBackend chosen(c.backend);
  ASSERT_EQ(1u, waveInGetNumDevs()) << "the server answers before it stalls";
  ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
  EXPECT_EQ(0u, waveInGetNumDevs()) << "a frozen server counts";
  ASSERT_EQ(0, kill(server.pid(), SIGCONT));

  // Well inside the window the count opened.
  const auto start = Clock::now();
  EXPECT_EQ(1u, waveInGetNumDevs()) << "given up on a server that answers again";
  std::printf("%s: counted %.1f ms after the server ran again\n", c.name, ms_since(start));
  open_and_record(c.way);
  EXPECT_LT(ms_since(start), 2000.0) << "the count and the open waited the window out";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StallAndContinue,
    ::testing::Values(StallCase{"unset", nullptr, Way::server},
                      StallCase{"pulse", "pulse", Way::server},
                      StallCase{"alsa", "alsa", Way::alsa}),
    [](const auto &info) { return std::string(info.param.name); });
