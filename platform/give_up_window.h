// Connecting to a server that may accept a connection and never answer (frozen), with the
// give-up window the server's protocol and PipeWire's share: a connection accepted and left
// unanswered is parked, and until `stuck_quiet_ms` later counts and opens look at it for
// `stuck_look_ms` instead of waiting for the server again.  The window ends as soon as the
// server answers it (or refuses it): a stall that ended costs nothing.  The parked connection
// is taken and put back by exchange, so that a fork never inherits a lock held.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_PLATFORM_GIVE_UP_WINDOW_H
#define SONVEL_PLATFORM_GIVE_UP_WINDOW_H

#include "layer.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace sonvel_platform {

// `Conn` has the fields `reached` (the server answered), `ready`, `failed` (a negative errno
// code), `want_stream` and `made_by` (the process that made it: one a child inherited is its
// parent's, left alone and never freed).  `Ops` starts connecting it (`connect`: 0 or a
// negative errno code), says whether a connection is under way (`connected`), runs its loop
// once for up to so many ms (`step`) and frees it (`discard`).  Any thread.
template <class Conn, class Ops> class GiveUpWindow {
public:
  // Runs the loop until `done` or a failure, up to `deadline`.  0, or a negative errno code.
  template <class Done> static int run_until(Conn *c, int64_t deadline, Done done) {
    while (!c->failed && !done()) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return -ETIMEDOUT;
      Ops::step(c, int(left));
    }
    return c->failed;
  }

  // Connects, and waits up to `answer_deadline` for the server to answer, then up to
  // `deadline` for the connection (and the stream) to be ready.  0, or a negative errno code.
  int connect_and_wait(Conn *c, int64_t answer_deadline, int64_t deadline) {
    if (still_silent()) return -ETIMEDOUT;
    int rc = Ops::connect(c);
    if (rc == 0) rc = run_until(c, answer_deadline, [c] { return c->reached || c->ready; });
    if (rc == 0) rc = run_until(c, deadline, [c] { return c->ready; });
    if (c->reached) end(silent_since_ms_.load());
    // A connection or a stream refused for want of room says only that it failed.
    return rc < 0 && rc != -ETIMEDOUT ? name_the_cause(rc) : rc;
  }

  // Frees `c`, or parks it when the server accepted it and never answered.
  void put_away(Conn *c) {
    if (!Ops::connected(c) || c->reached || c->failed) {
      Ops::discard(c);
      return;
    }
    c->want_stream = false; // should the server answer it, the connection is all it asks
    silent_since_ms_ = now_ms();
    Conn *none = nullptr;
    if (!parked_.compare_exchange_strong(none, c)) Ops::discard(c);
  }

private:
  // Whether the server still leaves the parked connection unanswered.
  bool still_silent() {
    const int64_t since = silent_since_ms_.load();
    if (since == 0) return false;
    if (now_ms() - since >= stuck_quiet_ms) {
      end(since);
      return false;
    }
    Conn *c = parked_.exchange(nullptr);
    if (!c) return false; // another call looks at it meanwhile: this one asks the server itself
    if (c->made_by != getpid()) {
      end(since); // inherited: a child asks the server itself
      return false;
    }
    run_until(c, now_ms() + stuck_look_ms, [c] { return c->reached; });
    if (!c->reached && !c->failed) {
      Conn *none = nullptr;
      if (!parked_.compare_exchange_strong(none, c)) Ops::discard(c);
      return true;
    }
    Ops::discard(c);
    end(since);
    return false;
  }

  void end(int64_t since) {
    if (!silent_since_ms_.compare_exchange_strong(since, 0)) return;
    Conn *c = parked_.exchange(nullptr);
    if (c && c->made_by == getpid()) Ops::discard(c);
  }

  std::atomic<int64_t> silent_since_ms_{0};
  std::atomic<Conn *> parked_{nullptr};
};

} // namespace sonvel_platform

#endif
