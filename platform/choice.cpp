// The choice of path, in one place: which sources the user's SONVEL_BACKEND allows, in which
// order, with which share of a call's bound; the input SONVEL_INPUT names; and what a
// failure's errno code means for the caller, its cause named when the process ran short.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "layer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace sonvel_platform {

MMRESULT mmresult_from_alsa(int err) {
  switch (-err) {
  case 0:
    return MMSYSERR_NOERROR;
  case ENOENT:
  case ENODEV:
  case ENXIO:
  case ECONNREFUSED:
  case ENOTCONN:
  case EHOSTDOWN:
  case ETIMEDOUT: // the sound server accepted the connection and never answered
  case ELIBACC:   // no client library of the server's
  case ENOTSUP:   // the server's client library refuses this process (a forked child)
    return MMSYSERR_NODRIVER;
  case EBUSY:
    return MMSYSERR_ALLOCATED;
  case ENOMEM: // out of memory, descriptors or threads: not "no device"
  case EMFILE:
  case ENFILE:
  case EAGAIN:
    return MMSYSERR_NOMEM;
  case EINVAL:
    return WAVERR_BADFORMAT;
  default:
    return MMSYSERR_ERROR;
  }
}

constexpr unsigned fds_an_open_needs = 16;  // the server's client: socket, pipes, eventfds
// and its memory pool (64 MiB, mapped whole for each connection), a thread or two with their
// stacks, and their heaps: below this, an open fails for want of room whatever it says.
constexpr size_t room_an_open_needs = size_t(96) << 20;

// (The pulse plugin says -EIO.)
int name_the_cause(int rc) {
  if (rc == -EBUSY || rc == -EINVAL || rc == -ENOENT) return rc;
  std::vector<int> fds;
  int cause = 0;
  while (fds.size() < fds_an_open_needs) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      cause = errno;
      break;
    }
    fds.push_back(fd);
  }
  for (int fd : fds)
    close(fd);
  if (cause == EMFILE || cause == ENFILE) return -cause;
  void *room = mmap(nullptr, room_an_open_needs, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (room == MAP_FAILED) return -ENOMEM;
  munmap(room, room_an_open_needs);
  return rc;
}

std::string chosen_input() {
  const char *name = std::getenv("SONVEL_INPUT");
  return name ? name : "";
}

bool chosen_backend(Backend *backend) {
  const char *name = std::getenv("SONVEL_BACKEND");
  if (!name || !*name)
    *backend = Backend::either;
  else if (std::strcmp(name, "pipewire") == 0)
    *backend = Backend::pipewire;
  else if (std::strcmp(name, "pulse") == 0)
    *backend = Backend::pulse;
  else if (std::strcmp(name, "alsa") == 0)
    *backend = Backend::alsa;
  else {
    errno = EINVAL;
    return false;
  }
  return true;
}

namespace {

// The process is out of descriptors, memory or threads: no other way would do better.
bool shortage(int rc) { return rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM || rc == -EAGAIN; }

// Tries the sources `backend` allows, in order, until one has the input.  A source with
// another after it must answer within half the time left, so that one that does not (frozen)
// leaves the next ones time to say so (one whose daemon has no socket fails at once, and
// costs the next nothing); once it has answered, it gets the rest of the time left (a
// microphone waking from suspend takes a while), and there is no other way to the input.
// `attempt(source, answer_ms, bound_ms, &reached)` answers 0 or a negative errno code.
template <class Attempt> int try_sources(Backend backend, int bound_ms, Attempt attempt) {
  const SourceOps *order[3];
  size_t count = 0;
  const bool either = backend == Backend::either;
  if (either || backend == Backend::pipewire) order[count++] = &pipewire_source;
  if (either || backend == Backend::pulse) order[count++] = &pulse_source;
  if (either || backend == Backend::alsa) order[count++] = &alsa_source;
  const int64_t start = now_ms();
  int rc = -ENODEV;
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const int left = int(bound_ms - (now_ms() - start));
    bool reached = false;
    rc = attempt(*order[i], last ? left : left / 2, left, &reached);
    if (rc == 0 || last || reached || shortage(rc)) break;
  }
  return rc;
}

} // namespace

int probe_chosen(Backend backend, const std::string &input, int bound_ms) {
  return try_sources(backend, bound_ms,
                     [&](const SourceOps &source, int answer_ms, int bound, bool *reached) {
                       return source.probe(input, answer_ms, bound, reached);
                     });
}

int open_chosen(Backend backend, const std::string &input, const WAVEFORMATEX &format,
                int bound_ms, const SourceOps **chosen, void **state) {
  *chosen = nullptr;
  *state = nullptr;
  return try_sources(backend, bound_ms,
                     [&](const SourceOps &source, int answer_ms, int bound, bool *reached) {
                       const int rc = source.open(input, format, answer_ms, bound, state, reached);
                       if (rc == 0) *chosen = &source;
                       return rc;
                     });
}

} // namespace sonvel_platform
