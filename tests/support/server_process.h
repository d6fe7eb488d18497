// Pieces the private servers of the test harness share: bounded waits on child processes,
// bounded helper runs, private folders and ending child processes.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#ifndef SONVEL_TEST_SERVER_PROCESS_H
#define SONVEL_TEST_SERVER_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sonvel_test {
namespace detail {

int64_t now_ns(); // the monotonic clock
void sleep_ms(int ms);
std::string errno_text(const char *what, int err);
// A new private folder TMPDIR/tag-XXXXXX (or under /tmp); empty on failure.
std::string make_private_dir(const char *tag);
bool write_file(const std::string &path, const std::string &text);
// Starts argv with env, stdin from /dev/null, stdout and stderr to log_path (or /dev/null),
// with default signal handling and nothing blocked whatever the calling thread has.
// Returns the pid, or -1 with the error code in *err.
int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &log_path, int *err);
// Waits up to bound_ms for our child pid to end.  True when it ended (and was reaped);
// *status gets its wait status.
bool wait_exit(int pid, int bound_ms, int *status = nullptr);
// Runs a helper (pactl, pw-metadata) as spawn does, killed if it has not ended within
// bound_ms.  True when it ran and exited with 0; false with *err set when it did not start
// (*err stays 0 for a helper that failed or was killed).
bool run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &log_path, int bound_ms, int *err);
// True when `name` is an executable file in a folder of PATH.
bool find_program(const char *name);
// Ends our child `pid` (SIGTERM, or SIGKILL when `hard`), falling back to SIGKILL after a
// bound, and sets it to -1.  Nothing when it is not positive.
void end_process(int &pid, bool hard);
// Why a server cannot start now (already running, or a sample format it does not know), or
// empty.
std::string start_refusal(bool running, const std::string &format);
// Removes a private folder and all in it; nothing when `dir` is empty.
void remove_dir(const std::string &dir);
// Makes a server's private folder, when *dir is still empty, with `make_dir`; in it the
// folders home and run, and *fifo = dir/src.fifo, removed if a killed server left it behind
// (a source refuses to start over it).  False, with the reason in *error, when the folder
// cannot be made.
bool prepare_server_dir(std::string *dir, std::string (*make_dir)(), std::string *fifo,
                        std::string *error);

} // namespace detail
} // namespace sonvel_test

#endif
