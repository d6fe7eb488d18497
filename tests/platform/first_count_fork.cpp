// Helper of test_wavein_first_use_fork: a fresh process whose second thread makes the
// process's first count while the main thread forks `DELAY_US` later; the child counts too.
// Prints "child=<how it ended> count_us=<the child's count>" and exits 0 when the child
// ended by itself within 5 s, 2 when it hung (then it is killed).
//
//   sonvel_first_count_fork DELAY_US
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "wavein_api.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const long delay_us = std::atol(argv[1]);
  int report[2];
  if (pipe(report) != 0) return 65;
  std::thread first([] { waveInGetNumDevs(); });
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 66;
  if (pid == 0) {
    close(report[0]);
    const int64_t t = now_us();
    waveInGetNumDevs();
    const int64_t took = now_us() - t;
    const bool sent = write(report[1], &took, sizeof took) == ssize_t(sizeof took);
    _exit(sent ? 0 : 3);
  }
  close(report[1]);
  int status = 0;
  bool ended = false;
  for (const int64_t give_up = now_us() + 5000000; now_us() < give_up;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  int64_t count_us = -1;
  if (read(report[0], &count_us, sizeof count_us) != ssize_t(sizeof count_us)) count_us = -1;
  first.join();
  if (!ended)
    std::printf("child=hung count_us=-1\n");
  else if (WIFEXITED(status))
    std::printf("child=exit%d count_us=%lld\n", WEXITSTATUS(status), (long long)count_us);
  else
    std::printf("child=signal%d count_us=-1\n", WTERMSIG(status));
  return ended ? 0 : 2;
}
