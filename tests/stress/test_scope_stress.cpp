// Vizmora under stress, as a real window: under a private Xvfb, recording a tone from the
// private sound server, 1,000 resizes and 200 Alt+Enter switches sent with xdotool, then
// Escape.  The scope must stay alive throughout, print its shutdown lines in order and exit
// 0; built with a sanitizer it must also report nothing (ThreadSanitizer ends the program
// with a nonzero code and a report on standard error when it finds a race).
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "pulse_server.h"
#include "x_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonvel_test::Child;
using sonvel_test::Feeder;
using sonvel_test::installed;
using sonvel_test::PulseServer;
using sonvel_test::read_file;
using sonvel_test::XServer;
using Clock = std::chrono::steady_clock;

// Bound on one helper command (xdotool), in seconds, unless a call says otherwise.
constexpr int helper_seconds = 20;

std::string output_of(const std::string &command, int seconds = helper_seconds) {
  return sonvel_test::output_of(command, seconds);
}

class ScopeStress : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *program : {"Xvfb", "xdotool"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    char tmpl[] = "/tmp/vizmora-stress.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    x_ = std::make_unique<XServer>();
    ASSERT_TRUE(x_->start(dir_)) << "Xvfb did not report a display within 10 s";
    ASSERT_TRUE(server_.start()) << server_.error();
    feeder_ = std::make_unique<Feeder>(server_, Feeder::sine(server_.options(), 441, 0.5));
    feeder_->start();
    // Under AddressSanitizer the scope's leak report at exit is made of the window system's
    // libraries (SDL 2 leaks a small block per mode change, D-Bus, X modules unloaded at
    // exit, which no suppression can name); this test is about crashes, the shutdown and
    // races, and our own heap is checked by the cycle test and the scope's own tests.
    const char *asan = std::getenv("ASAN_OPTIONS");
    scope_ = std::make_unique<Child>(
        std::vector<std::string>{VIZMORA_PROGRAM}, dir_ + "/scope.out", dir_ + "/scope.err", -1,
        std::vector<std::string>{"ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                 ":detect_leaks=0"});
    wid_ = sonvel_test::find_window("^Vizmora$", 30);
    ASSERT_FALSE(wid_.empty()) << "no Vizmora window within 30 s; stderr:\n" << err();
  }
  void TearDown() override {
    scope_.reset();
    if (feeder_) feeder_->stop();
    x_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  std::string err() const { return read_file(dir_ + "/scope.err"); }

  // Fails the test, with the scope's standard error, when the scope is gone.
  ::testing::AssertionResult still_running(const std::string &after) {
    if (scope_->alive()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the scope ended during " << after << " (exit "
                                         << scope_->wait_exit(0ms) << "); stderr:\n"
                                         << err();
  }

  using Size = sonvel_test::WindowSize;
  Size geometry() { return sonvel_test::window_size(wid_, helper_seconds); }
  // Polls the window's size until it is `want`, within `bound`.
  bool becomes(Size want, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!(geometry() == want) && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return geometry() == want;
  }
  // Waits until the window has kept its size for a while: the scope has worked through the
  // resizes sent so far.  The size need not be square: the classic SDL now and then reports
  // no event for the last of a flood of resizes, and the next resize shows the scope still
  // follows them.
  bool settles(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    Size last = geometry();
    int same = 0;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(300ms);
      const Size now = geometry();
      same = now == last && now.w > 0 ? same + 1 : 0;
      if (same >= 3) return true;
      last = now;
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<XServer> x_;
  PulseServer server_;
  std::unique_ptr<Feeder> feeder_;
  std::unique_ptr<Child> scope_;
  std::string wid_;
};

TEST_F(ScopeStress, ThousandResizesAndTwoHundredSwitchesThenEscape) {
  // Resizes in batches of one xdotool run each, 10 ms apart: a flood for a slow scope.
  std::mt19937 random(1222);
  std::uniform_int_distribution<int> side(60, 760);
  constexpr int resizes = 1000, batch = 50;
  for (int done = 0; done < resizes; done += batch) {
    std::string command = "xdotool";
    for (int i = 0; i < batch; ++i)
      command += " windowsize " + wid_ + " " + std::to_string(side(random)) + " " +
                 std::to_string(side(random)) + " sleep 0.01";
    output_of(command, 60);
    ASSERT_TRUE(still_running("the resizes (" + std::to_string(done + batch) + " sent)"));
  }

  // A slow scope (under a sanitizer) still works through the queue of resizes; once it has,
  // one more resize to 300x200 must give the square 194x194.
  ASSERT_TRUE(settles(120s)) << "the window never settled after the resizes: " << geometry().w
                             << "x" << geometry().h;
  if (geometry().w != geometry().h)
    std::printf("the window settled at %dx%d, not square\n", geometry().w, geometry().h);
  output_of("xdotool windowsize " + wid_ + " 300 200");
  const Size window{194, 194};
  ASSERT_TRUE(becomes(window, 10s))
      << "after the resizes the window is " << geometry().w << "x" << geometry().h;
  ASSERT_TRUE(still_running("the resizes"));

  // Alt held down while Enter is pressed 200 times, each switch waited for on the window's
  // size.
  output_of("xdotool windowfocus --sync " + wid_);
  output_of("xdotool keydown Alt_L");
  constexpr int switches = 200;
  int presses_lost = 0;
  for (int i = 0; i < switches; ++i) {
    const bool to_full = i % 2 == 0;
    const Size want = to_full ? Size{640, 480} : window;
    output_of("xdotool key Return");
    // The classic SDL 1.2 now and then loses a key press that arrives around a mode change;
    // the same Enter pressed again must then switch.
    if (!becomes(want, 5s)) {
      ++presses_lost;
      output_of("xdotool key Return");
    }
    ASSERT_TRUE(becomes(want, 10s)) << "switch " << i + 1 << " did not happen: the window is "
                                    << geometry().w << "x" << geometry().h;
    ASSERT_TRUE(still_running("switch " + std::to_string(i + 1)));
  }
  output_of("xdotool keyup Alt_L");
  if (presses_lost > 0)
    std::printf("%d of %d Alt+Enter presses were lost by SDL and sent again\n", presses_lost,
                switches);
  ASSERT_TRUE(still_running("the switches"));

  output_of("xdotool windowfocus --sync " + wid_);
  output_of("xdotool key Escape");
  const int rc = scope_->wait_exit(20s);
  const std::string text = err();
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(text.find("ThreadSanitizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
  const size_t at = text.find("ESC pressed, quitting\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at), sonvel_test::scope_shutdown_lines);
}

} // namespace
