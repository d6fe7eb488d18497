// SDL_OpenSonvel in a process out of descriptors or address space: the open fails with an
// error text that names the cause, never the "no device" line, and once the limit is raised
// the next open records.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "SDL_sonvel.h"
#include "audio_spec.h"
#include "chosen_backend.h"
#include "exhaustion.h"
#include "pulse_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using sonvel_test::Descriptors;
using sonvel_test::ExhaustionCase;
using sonvel_test::exhaustion_cases;
using sonvel_test::Feeder;
using sonvel_test::mono16_spec;
using sonvel_test::PulseServer;
using sonvel_test::sanitized;
using sonvel_test::Watchdog;

namespace {

std::atomic<long> bytes_recorded{0};

// Runs on the device's callback thread.
void SDLCALL count_bytes(void *, Uint8 *, int len) { bytes_recorded += len; }

class SonvelExhaustion : public ::testing::TestWithParam<ExhaustionCase> {
protected:
  void SetUp() override {
    if (GetParam().resource == RLIMIT_AS && sanitized)
      GTEST_SKIP() << "a sanitizer's own reservations leave no address space to limit";
    // UBSan tells readable memory through a pipe of its own: with no descriptor free it takes
    // every object whose type it checks for a bad one.
    if (GetParam().resource == RLIMIT_NOFILE && GetParam().spare == 0 && sanitized)
      GTEST_SKIP() << "the sanitizers' own checks need a free descriptor";
    if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server.start()) << server.error();
    feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
  }
  void TearDown() override {
    SDL_QuitSonvel();
    if (feeder) feeder->stop();
  }

  PulseServer server;
  std::unique_ptr<Feeder> feeder;
};

} // namespace

TEST_P(SonvelExhaustion, OpenNamesTheCauseAndRecordsOnceRaised) {
  const ExhaustionCase c = GetParam();
  if (c.alsa_only && !sonvel_test::alsa_backend_chosen())
    GTEST_SKIP() << "seven descriptors are enough for the sound server's own protocol; the case "
                    "runs with SONVEL_BACKEND=alsa";
  Watchdog dog("opening when out of a resource", 60s);
  ASSERT_EQ(0, SDL_InitSonvel()) << SDL_GetError();
  SDL_AudioSpec desired = mono16_spec(1024, count_bytes);

  rlimit saved;
  ASSERT_EQ(0, getrlimit(c.resource, &saved));
  const rlimit low = sonvel_test::exhausted_limit(c, saved);
  testing::internal::CaptureStderr(); // needs a descriptor of its own first
  ASSERT_EQ(0, setrlimit(c.resource, &low));
  int opened;
  std::string error;
  {
    std::unique_ptr<Descriptors> taken;
    if (c.resource == RLIMIT_NOFILE) taken = std::make_unique<Descriptors>(c.spare);
    SDL_ClearError();
    opened = SDL_OpenSonvel(&desired, nullptr);
    error = SDL_GetError();
  }
  ASSERT_EQ(0, setrlimit(c.resource, &saved));
  const std::string printed = testing::internal::GetCapturedStderr();
  if (opened == 0) SDL_CloseSonvel();
  std::printf("%s: SDL_OpenSonvel answered %d, \"%s\"\n", c.name, opened, error.c_str());
  if (opened != 0 || !c.may_open) {
    EXPECT_EQ(-1, opened);
    const std::set<std::string> causes = {std::strerror(EMFILE), std::strerror(ENFILE),
                                          std::strerror(ENOMEM), std::strerror(EAGAIN)};
    EXPECT_EQ(1u, causes.count(error)) << "the error text names no shortage: \"" << error << '"';
    EXPECT_EQ(std::string::npos, printed.find("No audio devices")) << printed;
  }
  EXPECT_EQ(SDL_AUDIO_STOPPED, SDL_GetSonvelStatus());

  // Raised again: the next open records.
  bytes_recorded = 0;
  ASSERT_EQ(0, SDL_OpenSonvel(&desired, nullptr)) << SDL_GetError();
  ASSERT_EQ(0, SDL_PauseSonvel(0)) << SDL_GetError();
  feeder->start();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (bytes_recorded < 44100 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  SDL_CloseSonvel();
  EXPECT_GE(bytes_recorded.load(), 44100) << "nothing recorded once the limit was raised";
}

INSTANTIATE_TEST_SUITE_P(Limits, SonvelExhaustion, ::testing::ValuesIn(exhaustion_cases),
                         [](const auto &info) { return std::string(info.param.name); });
