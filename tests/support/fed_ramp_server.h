// The fixture of tests that record from a private server whose ramp runs from the start of
// each case.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_FED_RAMP_SERVER_H
#define SONVEL_TEST_FED_RAMP_SERVER_H

#include "pulse_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace sonvel_test {

// A private server with its ramp running from the start of each case of `Case`.  A test that
// needs more of the server's ALSA configuration adds it in `configure`.
template <class Case> class FedRampServer : public ::testing::TestWithParam<Case> {
protected:
  virtual void configure(PulseServer &) {}
  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << "pulseaudio and pactl are not installed (see .ci/install-deps)";
    configure(server);
    ASSERT_TRUE(server.start()) << server.error();
    feeder = std::make_unique<Feeder>(server, Feeder::ramp(server.options()));
    feeder->start();
  }
  void TearDown() override {
    if (feeder) feeder->stop();
  }

  PulseServer server;
  std::unique_ptr<Feeder> feeder;
};

} // namespace sonvel_test

#endif
