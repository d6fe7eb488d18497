// A fork during the process's very first count never leaves the child blocked, even when it
// lands inside the sound server's client library's one-time set-up (slowed to 50 ms by a
// preloaded shim): every child's own count returns within the count's bound.  Each run is a
// fresh process (sonvel_first_count_fork), since the first use comes once a process.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "sound_server.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;
using sonvel_test::SoundServer;
using sonvel_test::Watchdog;

namespace {

constexpr unsigned runs = 20;
constexpr long count_bound_us = 1500000; // 800 ms, with room for a loaded machine

struct FirstUseCase {
  const char *name;
  const char *backend; // SONVEL_BACKEND, or null for unset
};

// How one run went: the helper's line, and its exit status.
struct HelperRun {
  std::string line;
  int status = -1;
};

// Runs the helper with `delay_us`, the slow shim preloaded and SONVEL_BACKEND as `backend`.
HelperRun run_helper(const char *backend, long delay_us) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "SONVEL_BACKEND=", 15) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
      env.emplace_back(*e);
  env.emplace_back(std::string("LD_PRELOAD=") + SONVEL_SLOW_I18N);
  if (backend) env.emplace_back(std::string("SONVEL_BACKEND=") + backend);
  std::vector<char *> envp;
  for (std::string &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string delay = std::to_string(delay_us);
  char *argv[] = {const_cast<char *>(SONVEL_FIRST_COUNT_FORK), const_cast<char *>(delay.c_str()),
                  nullptr};

  HelperRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    run.line.append(buffer, size_t(n));
  close(out[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

class FirstUseFork : public ::testing::TestWithParam<FirstUseCase> {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first in a process: no shim preloaded "
                    "before it, and its allocator is not fork-safe while threads allocate";
#endif
    if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing();
    ASSERT_TRUE(server.start()) << server.error();
  }
  SoundServer server;
};

} // namespace

TEST_P(FirstUseFork, EveryChildCountsWithinItsBound) {
  const FirstUseCase c = GetParam();
  Watchdog dog("the forking processes", 300s);
  long slowest_us = 0;
  unsigned hung = 0;
  for (unsigned k = 0; k < runs; ++k) {
    // Forks from the first count's start to past its one-time set-up (the load comes first).
    const long delay_us = long(k) * 3000 / 2;
    SCOPED_TRACE("fork " + std::to_string(delay_us) + " us after the first count began");
    const HelperRun run = run_helper(c.backend, delay_us);
    ASSERT_TRUE(WIFEXITED(run.status)) << "the helper did not end by itself: " << run.line;
    long count_us = -1;
    char how[32] = "";
    ASSERT_EQ(2, std::sscanf(run.line.c_str(), "child=%31s count_us=%ld", how, &count_us))
        << run.line;
    if (WEXITSTATUS(run.status) == 2) {
      ++hung;
      ADD_FAILURE() << "the child hung in its count";
      continue;
    }
    ASSERT_EQ(0, WEXITSTATUS(run.status)) << run.line;
    EXPECT_STREQ("exit0", how) << run.line;
    EXPECT_LT(count_us, count_bound_us) << "the child's count";
    slowest_us = std::max(slowest_us, count_us);
  }
  std::printf("%s: %u of %u children hung; the slowest child's count took %.1f ms\n", c.name,
              hung, runs, double(slowest_us) / 1000);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstUseFork,
                         ::testing::Values(FirstUseCase{"unset", nullptr},
                                           FirstUseCase{"pulse", "pulse"},
                                           FirstUseCase{"alsa", "alsa"}),
                         [](const auto &info) { return std::string(info.param.name); });
