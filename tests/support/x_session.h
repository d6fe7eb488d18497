// What the tests of Vizmora as a real window share: a child process with its output in
// files and an environment of its own, a private Xvfb, bounded helper commands (xdotool,
// import), the window's size as xdotool reports it, and the lines the scope prints as it
// shuts down.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_X_SESSION_H
#define SONVEL_TEST_X_SESSION_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sonvel_test {

// True when `program` is found on PATH.
bool installed(const char *program);

// The whole content of a file; empty if it cannot be read.
std::string read_file(const std::string &path);

// The last `lines` lines of a file, each behind "  | ", for a failure message; empty if it
// cannot be read or is empty.
std::string file_tail(const std::string &path, size_t lines);

// Runs a helper command, bounded by `seconds`, and returns its standard output.
std::string output_of(const std::string &command, int seconds);

// The environment of this process with `overrides` ("NAME=value") in place of their names.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides);

// A child process with its standard output and error in files, standard input from
// /dev/null, no descriptor of ours but `keep_fd`, and our environment with `env` ("NAME=value")
// in place.  Killed and reaped (by its pid) if still running when the object goes.
class Child {
public:
  Child(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
        int keep_fd = -1, const std::vector<std::string> &env = {});
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  bool alive();
  // Waits up to `bound` for the child to end; its exit code, or -1000 if it did not end
  // (it is then killed), -2000 - signal if a signal ended it.
  int wait_exit(std::chrono::milliseconds bound);

private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A private X server (1024x768, depth 24) on a free display number (-displayfd); stopped by
// its pid when the object goes.
class XServer {
public:
  // Starts it with its output in `dir` and points DISPLAY at it.  False if it did not report
  // a display within 10 s.
  bool start(const std::string &dir);
  const std::string &display() const { return display_; }

private:
  std::unique_ptr<Child> child_;
  std::string display_;
};

// The first window whose name matches `name_regex`, waited for up to `seconds`; empty if
// none came.
std::string find_window(const std::string &name_regex, int seconds);

struct WindowSize {
  int w = 0, h = 0;
  bool operator==(const WindowSize &o) const { return w == o.w && h == o.h; }
};
// The window's size as the X server has it; 0 for what xdotool did not report.
WindowSize window_size(const std::string &window, int seconds);

// What the scope prints on standard error from the Escape press to its end.
extern const char *const scope_shutdown_lines;

} // namespace sonvel_test

#endif
