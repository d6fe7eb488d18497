// What the exhaustion tests share: the cases (no descriptor free, seven free, no address
// space, and address space short of what the server's client library maps for a connection),
// and the means to bring a process there.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_EXHAUSTION_H
#define SONVEL_TEST_EXHAUSTION_H

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace sonvel_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true; // the sanitizers reserve the address space themselves
#else
constexpr bool sanitized = false;
#endif

// Takes every descriptor but `spare` up to the limit (until destroyed).
class Descriptors {
public:
  explicit Descriptors(unsigned spare) {
    for (int fd; (fd = dup(0)) >= 0;)
      taken_.push_back(fd);
    for (unsigned i = 0; i < spare && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~Descriptors() {
    for (int fd : taken_)
      close(fd);
  }
  Descriptors(const Descriptors &) = delete;
  Descriptors &operator=(const Descriptors &) = delete;

private:
  std::vector<int> taken_;
};

// This process's address space in use, in bytes.
inline rlim_t address_space_used() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

struct ExhaustionCase {
  const char *name;
  int resource;   // RLIMIT_NOFILE or RLIMIT_AS
  unsigned spare; // descriptors left free, or MiB of address space (at least 1)
  bool alsa_only; // enough for the sound server's own protocol: a case of the ALSA path
  bool may_open;  // near the edge: the open may succeed, and must record then
};

inline const ExhaustionCase exhaustion_cases[] = {
    {"no_descriptor", RLIMIT_NOFILE, 0, false, false},
    {"seven_descriptors", RLIMIT_NOFILE, 7, true, false},
    {"address_space", RLIMIT_AS, 0, false, false},
    // Enough for the layer's own needs, not for the client library's memory pool.
    {"address_space_18mib", RLIMIT_AS, 18, false, false},
    {"address_space_48mib", RLIMIT_AS, 48, false, false},
    {"address_space_78mib", RLIMIT_AS, 78, false, true},
};

// The limit that leaves a case's resource (nearly) exhausted, from the current one.
inline rlimit exhausted_limit(const ExhaustionCase &c, const rlimit &current) {
  rlimit low = current;
  low.rlim_cur = c.resource == RLIMIT_NOFILE ? std::min<rlim_t>(current.rlim_cur, 4096)
                                             : address_space_used() + (rlim_t(std::max(c.spare, 1u)) << 20);
  return low;
}

} // namespace sonvel_test

#endif
