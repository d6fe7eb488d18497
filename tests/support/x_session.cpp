// The shared pieces of the window tests: child processes, the private Xvfb, bounded helper
// commands and the window's size.  Every wait here has a bound, so a stuck X server or
// helper fails a test instead of hanging it.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace sonvel_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool installed(const char *program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string file_tail(const std::string &path, size_t lines) {
  std::istringstream in(read_file(path));
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string out;
  for (const std::string &line : kept)
    out += "  | " + line + "\n";
  return out;
}

std::string output_of(const std::string &command, int seconds) {
  std::string out;
  FILE *pipe =
      popen(("timeout " + std::to_string(seconds) + " " + command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    out.append(chunk, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto &o : overrides)
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

Child::Child(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
             int keep_fd, const std::vector<std::string> &env) {
  // Arguments and environment are made before the fork: the test program has threads of its
  // own (the feeder), so the child must not allocate before it execs.
  const std::vector<std::string> entries = environment_with(env);
  std::vector<char *> args, envs;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : entries)
    envs.push_back(const_cast<char *>(e.c_str()));
  envs.push_back(nullptr);

  pid_ = fork();
  if (pid_ != 0) return;
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int null = open("/dev/null", O_RDONLY);
  if (o < 0 || e < 0 || null < 0) _exit(127);
  dup2(o, 1);
  dup2(e, 2);
  dup2(null, 0);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) close(fd);
  execvpe(args[0], args.data(), envs.data());
  _exit(127);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::alive() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

int Child::wait_exit(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (alive() && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (alive()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1000;
  }
  if (WIFSIGNALED(status_)) return -2000 - WTERMSIG(status_);
  return WEXITSTATUS(status_);
}

bool XServer::start(const std::string &dir) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // -noreset: by default the server resets whenever its last client leaves, and a client
  // connecting during the reset is refused (the classic SDL then reports "Couldn't open X11
  // display").  The tests start one scope after another, so each start could meet a reset.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                               "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
      dir + "/xvfb.out", dir + "/xvfb.err", fds[1]);
  close(fds[1]);
  // Xvfb writes the display number and a line end to the descriptor once it is ready.
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  const auto deadline = Clock::now() + 10s;
  char c = 0;
  while (Clock::now() < deadline && c != '\n')
    if (poll(&p, 1, 100) > 0) {
      if (read(fds[0], &c, 1) != 1) break;
      if (c != '\n') number += c;
    }
  close(fds[0]);
  if (c != '\n' || number.empty()) return false;
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  return true;
}

std::string find_window(const std::string &name_regex, int seconds) {
  std::string id = output_of("xdotool search --sync --name '" + name_regex + "'", seconds);
  if (id.find('\n') != std::string::npos) id.resize(id.find('\n'));
  return id;
}

WindowSize window_size(const std::string &window, int seconds) {
  const std::string out = output_of("xdotool getwindowgeometry --shell " + window, seconds);
  WindowSize s;
  const size_t w = out.find("WIDTH="), h = out.find("HEIGHT=");
  if (w != std::string::npos) s.w = std::atoi(out.c_str() + w + 6);
  if (h != std::string::npos) s.h = std::atoi(out.c_str() + h + 7);
  return s;
}

const char *const scope_shutdown_lines = "ESC pressed, quitting\n"
                                         "Loop broken\n"
                                         "Audio closed\n"
                                         "Audio deinitialized\n"
                                         "__scope freed\n"
                                         "__lock destroyed\n"
                                         "SDL_Quit() called\n";

} // namespace sonvel_test
