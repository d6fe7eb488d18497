// A process that records forks; its child closes, quits or simply exits.  The child has only
// the forking thread: it must not wait for the parent's callback or queue threads, nor touch
// the parent's device, so each of those returns at once, and the child ends with status 0
// (under AddressSanitizer that includes its leak check).  The parent records on: the ramp it
// receives has no gap across all the forks.  A child may also record on its own, from a null
// PCM, whatever the parent's threads held at the fork.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "ramp_recording.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using process_test::Ramp;
using process_test::wait_for;

Ramp ramp;

// Set in the child right after the fork.
bool in_forked_child = false;

// Right after the fork, in the child: marks it, and gives it its own standard error, for a
// sanitizer's report.
void become_child(const std::string &err_path) {
  in_forked_child = true;
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) dup2(err, 2);
}

// Runs on the device's callback thread.
void SDLCALL ramp_callback(void *, Uint8 *stream, int len) { ramp.take(stream, len); }

struct ChildWay {
  const char *name;
  void (*act)(); // what the child does; exit ends it there
};

void PrintTo(const ChildWay &w, std::ostream *os) { *os << w.name; }

const ChildWay child_ways[] = {
    {"close", [] { SDL_CloseSonvel(); }},
    {"quit", [] { SDL_QuitSonvel(); }},
    {"exit", [] { std::exit(0); }},
};

// What the child reports through its pipe before it exits.
struct ChildReport {
  std::int64_t action_us;
  int status_after;
};

constexpr int forks_per_case = 5;

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ForkWhileRecording : public process_test::RampServer,
                           public ::testing::WithParamInterface<ChildWay> {
protected:
  void TearDown() override { SDL_QuitSonvel(); }
};

TEST_P(ForkWhileRecording, ChildEndsAtOnceAndTheParentRecordsOn) {
  const ChildWay &way = GetParam();
  sonvel_test::Watchdog dog(std::string("forking children that ") + way.name, 120s);
  ramp.reset();
  ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
  SDL_AudioSpec desired = process_test::mono16(256, ramp_callback, nullptr);
  ASSERT_EQ(SDL_OpenSonvel(&desired, nullptr), 0) << SDL_GetError();
  ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
  feed();
  ASSERT_TRUE(wait_for([] { return ramp.buffers.load() >= 20; }, 10s)) << "no buffers arrived";

  const std::string err_path =
      std::filesystem::temp_directory_path() / ("sonvel-fork-" + std::to_string(getpid()) + ".err");
  for (int round = 0; round < forks_per_case; ++round) {
    int report_pipe[2];
    ASSERT_EQ(pipe(report_pipe), 0);
    std::fflush(stdout); // or the child's exit writes the parent's pending lines again
    const auto forked = Clock::now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      become_child(err_path);
      close(report_pipe[0]);
      const auto start = Clock::now();
      way.act();
      const ChildReport report{
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(),
          SDL_GetSonvelStatus()};
      if (write(report_pipe[1], &report, sizeof report) != sizeof report) _exit(90);
      std::exit(0);
    }
    close(report_pipe[1]);
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    const double life_ms = std::chrono::duration<double, std::milli>(Clock::now() - forked).count();
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ChildReport report{-1, -1};
    const bool reported = read(report_pipe[0], &report, sizeof report) == sizeof report;
    close(report_pipe[0]);
    const std::string child_err = read_all(err_path);

    ASSERT_TRUE(ended) << "the child that calls " << way.name << " did not end within 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << ", its standard error:\n"
        << child_err;
    EXPECT_EQ(child_err.find("Sanitizer"), std::string::npos) << child_err;
    if (way.act != child_ways[2].act) {
      EXPECT_TRUE(reported) << "the child sent no report";
      EXPECT_EQ(report.status_after, SDL_AUDIO_STOPPED);
      EXPECT_LT(report.action_us, 1000000) << way.name << " in the child";
    }
    // A generous bound: the child's whole life, exit and its leak check included.
    EXPECT_LT(life_ms, 5000) << "the child lived " << life_ms << " ms";
    std::printf("child %d that calls %s: %s %.3f ms, whole life %.1f ms\n", round, way.name,
                way.name, reported ? report.action_us / 1000.0 : life_ms, life_ms);

    // The parent records on.
    const long buffers = ramp.buffers.load();
    EXPECT_TRUE(wait_for([buffers] { return ramp.buffers.load() >= buffers + 20; }, 5s))
        << "the parent's recording stopped after the fork";
  }
  std::filesystem::remove(err_path);
  EXPECT_EQ(SDL_GetSonvelStatus(), SDL_AUDIO_PLAYING);
  SDL_CloseSonvel();
  EXPECT_EQ(ramp.breaks.load(), 0) << "the parent's ramp broke at sample "
                                   << ramp.first_break.load() << " of " << ramp.samples.load();
  std::printf("the parent recorded %ld samples across %d forks, %ld breaks\n", ramp.samples.load(),
              forks_per_case, ramp.breaks.load());
}

INSTANTIATE_TEST_SUITE_P(Ways, ForkWhileRecording, ::testing::ValuesIn(child_ways),
                         [](const ::testing::TestParamInfo<ChildWay> &info) {
                           return std::string(info.param.name);
                         });

// What a child that records does after the fork, all of it in the child.  Its exit status
// says which step failed.
struct ChildRecording {
  const char *name;
  bool quit_and_init; // quits the parent's library first, and inits it again
  bool start;         // records, until its callback has had some sound
};

void PrintTo(const ChildRecording &c, std::ostream *os) { *os << c.name; }

const ChildRecording child_recordings[] = {
    {"OpenClose", false, false},
    {"OpenStartClose", false, true},
    {"InitAfterQuit", true, true},
};

std::atomic<long> child_bytes{0};

// Runs on the child's device's callback thread.
void SDLCALL count_callback(void *, Uint8 *, int len) { child_bytes += len; }

[[noreturn]] void record_in_child(const ChildRecording &c, const std::string &null_conf) {
  // The child's default PCM: a null one, which delivers silence at once.
  setenv("ALSA_CONFIG_PATH", null_conf.c_str(), 1);
  if (c.quit_and_init) {
    SDL_QuitSonvel();
    if (SDL_InitSonvel() != 0) _exit(10);
  }
  SDL_AudioSpec desired = process_test::mono16(256, count_callback, nullptr);
  // Forced to the parent's own way, PipeWire's or the server's protocol, whose client
  // library serves no forked child: no device, said at once.
  const char *way = std::getenv("SONVEL_BACKEND");
  if (way && (std::strcmp(way, "pipewire") == 0 || std::strcmp(way, "pulse") == 0))
    _exit(SDL_OpenSonvel(&desired, nullptr) == 0 ? 16 : 0);
  if (SDL_OpenSonvel(&desired, nullptr) != 0) _exit(11);
  if (SDL_GetSonvelStatus() != SDL_AUDIO_PAUSED) _exit(12);
  if (c.start) {
    if (SDL_PauseSonvel(0) != 0) _exit(13);
    if (!wait_for([] { return child_bytes.load() > 0; }, 1500ms)) _exit(14);
  }
  SDL_CloseSonvel();
  if (SDL_GetSonvelStatus() != SDL_AUDIO_STOPPED) _exit(15);
  if (c.quit_and_init) SDL_QuitSonvel();
  std::exit(0);
}

// Keeps the test's threads on one CPU for the life of the object, so that the parent's
// callback thread is often inside the library when the process forks.
class OneCpu {
public:
  OneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu &) = delete;
  OneCpu &operator=(const OneCpu &) = delete;
  bool pinned() const { return pinned_; }

private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

constexpr int recording_forks_per_case = 20;

class ForkAChildThatRecords
    : public process_test::RampServer,
      public ::testing::WithParamInterface<std::tuple<ChildRecording, Uint16>> {
protected:
  void TearDown() override { SDL_QuitSonvel(); }
};

// The parent records with buffers of one frame (64 headers, its callback thread almost always
// busy) or 256 frames; each child opens, maybe records, closes, and ends within 2 s.
TEST_P(ForkAChildThatRecords, EveryChildEndsWithinTwoSeconds) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
  const ChildRecording &c = std::get<0>(GetParam());
  const Uint16 parent_frames = std::get<1>(GetParam());
  sonvel_test::Watchdog dog(std::string("forking children that ") + c.name, 120s);
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("sonvel-fork-rec-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string null_conf = dir + "/null.conf";
  const std::string err_path = dir + "/child.err";
  std::ofstream(null_conf) << "pcm.!default { type null }\n";

  const OneCpu one_cpu;
  ASSERT_TRUE(one_cpu.pinned()) << "could not pin the test to one CPU";
  ASSERT_EQ(SDL_InitSonvel(), 0) << SDL_GetError();
  SDL_AudioSpec desired = process_test::mono16(parent_frames, ramp_callback, nullptr);
  std::fflush(stdout);
  const int saved_err = dup(2);
  {
    // The parent's 64 "Header" lines stay out of the test's output.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    close(quiet);
  }
  const int opened = SDL_OpenSonvel(&desired, nullptr);
  dup2(saved_err, 2);
  close(saved_err);
  ASSERT_EQ(opened, 0) << SDL_GetError();
  ASSERT_EQ(SDL_PauseSonvel(0), 0) << SDL_GetError();
  feed();
  const long start = ramp.buffers.load();
  ASSERT_TRUE(wait_for([start] { return ramp.buffers.load() >= start + 20; }, 10s))
      << "no buffers arrived";

  int hung = 0, failed = 0;
  for (int round = 0; round < recording_forks_per_case; ++round) {
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      become_child(err_path);
      record_in_child(c, null_conf);
    }
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2s);
    if (!ended) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      ADD_FAILURE() << "child " << round << " ended with status " << status
                    << ", its standard error:\n"
                    << read_all(err_path);
    }
  }
  EXPECT_EQ(hung, 0) << hung << " of " << recording_forks_per_case
                     << " children did not end within 2 s";
  EXPECT_EQ(failed, 0);
  std::printf("%d children that %s, parent buffers of %d frames: %d hung, %d failed\n",
              recording_forks_per_case, c.name, parent_frames, hung, failed);

  const long buffers = ramp.buffers.load();
  EXPECT_TRUE(wait_for([buffers] { return ramp.buffers.load() >= buffers + 20; }, 5s))
      << "the parent's recording stopped after the forks";
  SDL_CloseSonvel();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ForkAChildThatRecords,
    ::testing::Combine(::testing::ValuesIn(child_recordings), ::testing::Values(1, 256)),
    [](const ::testing::TestParamInfo<std::tuple<ChildRecording, Uint16>> &info) {
      return std::string(std::get<0>(info.param).name) + "ParentFrames" +
             std::to_string(std::get<1>(info.param));
    });

} // namespace

// In a forked child only the forking thread goes on, so what the parent's other threads held
// on their stacks looks leaked at the child's exit: the feeder's chunk, the wave-input layer's
// poll lists, the sound server client's own.  Those are not the child's leaks.  The leak check
// asks for this list when it first runs: in the child, at its exit.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return in_forked_child ? "leak:Feeder::run\nleak:callback_thread\nleak:libpulse.so\n" : "";
}
