// What the fork tests share: the clock they time the children by, and LeakSanitizer turned
// off in the children.  Included by one file of a test program.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_FORKED_CHILD_H
#define SONVEL_TEST_FORKED_CHILD_H

#include "watchdog.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace sonvel_test {

// Set by a child right after the fork.
inline bool in_forked_child = false;

inline int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How a forked child ended, what it reported and how long it lived.
template <class Report> struct ChildEnd {
  bool forked = false;
  int status = 0;
  bool reported = false; // a whole Report came
  Report report{};
  int64_t lived_us = 0;

  bool exited() const { return WIFEXITED(status); }
  int code() const { return WEXITSTATUS(status); }
  std::string how() const {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return "signal " + std::to_string(signal) + (signal == SIGALRM ? " (SIGALRM: it hung)" : "");
  }
};

// Forks a child that runs `child(report_fd)`, which writes its Report there and ends the
// process (it never returns); a child that hangs ends with SIGALRM after 10 s.  Waits for it.
template <class Report, class Child> ChildEnd<Report> run_child(Child child) {
  ChildEnd<Report> end;
  int report[2];
  if (pipe(report) != 0) return end;
  std::fflush(nullptr); // the child must not write the parent's buffered output again
  const int64_t forked_at = now_us();
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return end;
  }
  if (pid == 0) {
    in_forked_child = true;
    alarm(10);
    close(report[0]);
    child(report[1]);
    _exit(99); // not reached
  }
  end.forked = true;
  close(report[1]);
  {
    Watchdog dog("the forked child", std::chrono::seconds(30));
    while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
  }
  end.lived_us = now_us() - forked_at;
  end.reported = read(report[0], &end.report, sizeof end.report) == ssize_t(sizeof end.report);
  close(report[0]);
  return end;
}

} // namespace sonvel_test

// LeakSanitizer's check at exit, run in a forked child, finds the parent's threads listed
// but not there, so every block only their stacks refer to looks leaked.  It is off in the
// children (it stays on in the test program itself).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return sonvel_test::in_forked_child ? 1 : 0;
}

#endif
