// What the fork tests share: the clock they time the children by, and LeakSanitizer turned
// off in the children.  Included by one file of a test program.
#ifndef SONVEL_TEST_FORKED_CHILD_H
#define SONVEL_TEST_FORKED_CHILD_H

#include <cstdint>
#include <ctime>

namespace sonvel_test {

// Set by a child right after the fork.
inline bool in_forked_child = false;

inline int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace sonvel_test

// LeakSanitizer's check at exit, run in a forked child, finds the parent's threads listed
// but not there, so every block only their stacks refer to looks leaked.  It is off in the
// children (it stays on in the test program itself).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return sonvel_test::in_forked_child ? 1 : 0;
}

#endif
