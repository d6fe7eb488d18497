// Programs that end with their capture device open and recording: returning from main,
// exit() on the main thread or on another one (with the main thread asleep, or inside the
// library's calls), exit() from inside the capture callback (with the main thread asleep, or
// inside the library's calls), SDL_Quit() without
// SDL_QuitSonvel, returning while another thread keeps the lock pair (idle, or inside a close
// that waits for ever).  Each way is run many times, several children at once, at a short buffer
// (16 samples, a callback every 0.4 ms) and a usual one (256); every run must end with the
// exit status the program chose, no signal and no sanitizer report.  Runs under way when the
// server itself breaks are run again on a server started afresh.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "sound_server.h"
#include "x_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Child;
using sonvel_test::Feeder;
using sonvel_test::SoundServer;

// Children running at once.
constexpr int parallel_children = 4;

// Runs of each case; SONVEL_PROCESS_RUNS sets another number, for a longer measurement.
int runs_per_case() {
  const char *text = std::getenv("SONVEL_PROCESS_RUNS");
  const int runs = text ? std::atoi(text) : 0;
  return runs > 0 ? runs : 25;
}

struct Way {
  const char *name;
  int status; // what the program exits with when it ends cleanly
};

constexpr Way ways[] = {
    {"return", 3},   {"exit", 4},          {"exit-thread", 5},        {"exit-busy", 6},
    {"sdl-quit", 7}, {"exit-callback", 8}, {"exit-callback-busy", 9},
    // Another thread keeps the lock pair: the end waits for it within a bound only.
    {"return-held", 10}, {"return-held-closing", 11},
};

struct Case {
  Way way;
  int samples;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.way.name << " at " << c.samples; }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Way &way : ways)
    for (int samples : {16, 256})
      all.push_back({way, samples});
  return all;
}

// The first line of a sanitizer's report in a child's standard error, or empty.
std::string sanitizer_report(const std::string &err) {
  for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    const auto at = err.find(mark);
    if (at != std::string::npos) return err.substr(at, err.find('\n', at) - at);
  }
  return {};
}

// What the runs of one case came to.
struct Tally {
  int runs = 0, clean = 0, signals = 0, hangs = 0, sanitizer = 0, other_status = 0;
  std::string first_failure; // the standard error of the first bad run, shortened
};

class ExitWithDeviceOpen : public ::testing::TestWithParam<Case> {
protected:
  static void SetUpTestSuite() {
    if (!SoundServer::installed()) return;
    server_ = new SoundServer;
    if (server_->start()) feed();
  }
  static void TearDownTestSuite() {
    delete feeder_;
    feeder_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!SoundServer::installed()) GTEST_SKIP() << SoundServer::missing();
    ASSERT_TRUE(server_->running()) << server_->error();
    dir_ = std::filesystem::temp_directory_path() / ("sonvel-exit-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Feeds the server a ramp, afresh.
  static void feed() {
    delete feeder_;
    feeder_ = new Feeder(*server_, Feeder::ramp(server_->options()));
    feeder_->start();
  }

  // Judges one finished run.
  void judge(int status, const std::string &err, int expected, Tally &tally) {
    ++tally.runs;
    const std::string report = sanitizer_report(err);
    const char *fault = nullptr;
    if (status == -1000) {
      ++tally.hangs;
      fault = "did not end";
    } else if (status <= -2000) {
      ++tally.signals;
      fault = "ended by a signal";
    } else if (!report.empty()) {
      ++tally.sanitizer;
      fault = "sanitizer report";
    } else if (status != expected) {
      ++tally.other_status;
      fault = "wrong exit status";
    } else {
      ++tally.clean;
    }
    if (fault && tally.first_failure.empty())
      tally.first_failure =
          std::string(fault) + " (status " + std::to_string(status) +
          "): " + (report.empty() ? err.substr(err.size() > 3000 ? err.size() - 3000 : 0) : report);
  }

  static SoundServer *server_;
  static Feeder *feeder_;
  std::filesystem::path dir_;
};

SoundServer *ExitWithDeviceOpen::server_ = nullptr;
Feeder *ExitWithDeviceOpen::feeder_ = nullptr;

TEST_P(ExitWithDeviceOpen, EndsCleanlyEveryTime) {
  const Case c = GetParam();
  const int runs = runs_per_case();
  struct Slot {
    std::unique_ptr<Child> child;
    std::chrono::steady_clock::time_point started;
    std::string err;
  };
  std::vector<Slot> slots(parallel_children);
  for (int s = 0; s < parallel_children; ++s)
    slots[s].err = dir_ / ("err" + std::to_string(s));
  Tally tally;
  int started = 0;
  int server_losses = 0;
  while (tally.runs < runs) {
    for (int s = 0; s < parallel_children; ++s) {
      Slot &slot = slots[s];
      if (slot.child) {
        // A run that does not end within the bound is stopped and counted as hung.
        if (slot.child->alive() && std::chrono::steady_clock::now() - slot.started < 20s) continue;
        const int status = slot.child->wait_exit(0ms);
        slot.child.reset();
        const std::string broken = status == c.way.status ? "" : server_->health();
        if (broken.empty()) {
          judge(status, sonvel_test::read_file(slot.err), c.way.status, tally);
        } else {
          // The server itself broke under the runs (Debian 12's pipewire-pulse now and then
          // crashes in its own data thread as clients come and go): no run under way says
          // anything of the library.  They go unjudged, and run again on a server started
          // afresh.
          ++server_losses;
          std::printf("the server broke, the runs under way run again: %s\n", broken.c_str());
          ASSERT_LE(server_losses, 3) << "the server broke again and again: " << broken;
          for (Slot &other : slots)
            if (other.child) {
              other.child->wait_exit(20s);
              other.child.reset();
              --started;
            }
          --started;
          delete feeder_;
          feeder_ = nullptr;
          ASSERT_TRUE(server_->restart()) << server_->error();
          feed();
        }
      }
      if (started < runs) {
        slot.child = std::make_unique<Child>(
            std::vector<std::string>{SONVEL_EXIT_PROGRAM, c.way.name, std::to_string(c.samples)},
            dir_ / ("out" + std::to_string(s)), slot.err);
        slot.started = std::chrono::steady_clock::now();
        ++started;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%s at %d samples: %d runs, %d clean, %d signals, %d hangs, %d sanitizer reports, "
              "%d other statuses\n",
              c.way.name, c.samples, tally.runs, tally.clean, tally.signals, tally.hangs,
              tally.sanitizer, tally.other_status);
  EXPECT_EQ(tally.clean, tally.runs) << tally.first_failure;
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithDeviceOpen, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name = info.param.way.name;
                           for (char &ch : name)
                             if (ch == '-') ch = '_';
                           return name + "_" + std::to_string(info.param.samples);
                         });

} // namespace
