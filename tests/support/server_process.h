// Pieces the private servers of the test harness share: bounded waits on child processes,
// private folders, and pointing this process's ALSA at a configuration file.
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
// Points this process's ALSA at `path` (or back to the stock configuration when null) and
// makes it read the configuration again at the next open.
void point_alsa(const char *path);
// True when `name` is an executable file in a folder of PATH.
bool find_program(const char *name);

} // namespace detail
} // namespace sonvel_test

#endif
