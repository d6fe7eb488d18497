// A slow sound server for the tests: a proxy on a unix socket in front of a private server's
// socket that holds back what the server sends, packet by packet, as a server busy waking a
// microphone does.  It points this process's PULSE_SERVER at itself while it lives; ALSA
// still goes to the server directly.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_SLOW_PROXY_H
#define SONVEL_TEST_SLOW_PROXY_H

#include "pulse_server.h"

#include <atomic>
#include <string>
#include <thread>

namespace sonvel_test {

// How the server's packets are held back, on each connection: the first `quick` pass at once,
// each later reply after a pause drawn from [min_ms, max_ms], counted from when the server
// sent it.  The order stays, and sound waits only behind a reply held.
struct ProxyDelays {
  unsigned quick = 0;
  int min_ms = 0, max_ms = 0;
};

class SlowProxy {
public:
  SlowProxy() = default;
  SlowProxy(const SlowProxy &) = delete;
  SlowProxy &operator=(const SlowProxy &) = delete;
  ~SlowProxy(); // stops, closes every connection, and restores PULSE_SERVER

  // Listens on `dir`/slow, in front of the server PULSE_SERVER names now ("unix:PATH"),
  // and points PULSE_SERVER at itself.  False, with the reason in error(), when it cannot.
  bool start(const std::string &dir, const ProxyDelays &delays);
  const std::string &error() const { return error_; }

private:
  void run();
  ProxyDelays delays_;
  std::string upstream_, path_, error_;
  int listener_ = -1;
  int stop_fd_ = -1; // an eventfd written to stop the thread
  std::thread thread_;
  detail::EnvironmentPointing libpulse_{"PULSE_SERVER"};
};

} // namespace sonvel_test

#endif
