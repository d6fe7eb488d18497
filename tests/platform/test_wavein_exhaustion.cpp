// Running out of descriptors, then of address space, is not "no device": an open that fails
// for it says so with MMSYSERR_NOMEM and the cause in errno, and once the limit is raised
// again the next open records.
#include "pulse_server.h"
#include "recorder.h"
#include "watchdog.h"
#include "wavein_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>
#include <fstream>
#include <string>
#include <sys/resource.h>

using namespace std::chrono_literals;
using sonvel_test::RampLayer;
using sonvel_test::Recorder;
using sonvel_test::Watchdog;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true; // the sanitizers reserve the address space themselves
#else
constexpr bool sanitized = false;
#endif

// Takes every descriptor but `spare` up to the limit (until destroyed).
class Descriptors {
public:
  explicit Descriptors(unsigned spare) {
    for (int fd; (fd = dup(0)) >= 0;)
      taken_.push_back(fd);
    for (unsigned i = 0; i < spare && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~Descriptors() {
    for (int fd : taken_)
      close(fd);
  }
  Descriptors(const Descriptors &) = delete;
  Descriptors &operator=(const Descriptors &) = delete;

private:
  std::vector<int> taken_;
};

// This process's address space in use, in bytes.
rlim_t address_space_used() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

struct ExhaustionCase {
  const char *name;
  int resource;   // RLIMIT_NOFILE or RLIMIT_AS
  unsigned spare; // descriptors left free
};

class LayerExhaustion : public RampLayer, public ::testing::WithParamInterface<ExhaustionCase> {
protected:
  void SetUp() override {
    if (GetParam().resource == RLIMIT_AS && sanitized)
      GTEST_SKIP() << "a sanitizer's own reservations leave no address space to limit";
    RampLayer::SetUp();
    if (!IsSkipped()) serve();
  }
};

} // namespace

TEST_P(LayerExhaustion, OpenSaysWhyAndWorksOnceRaised) {
  const ExhaustionCase c = GetParam();
  Watchdog dog("opening when out of a resource", 60s);
  ASSERT_EQ(1u, waveInGetNumDevs());
  rlimit saved;
  ASSERT_EQ(0, getrlimit(c.resource, &saved));
  rlimit low = saved;
  low.rlim_cur = c.resource == RLIMIT_NOFILE ? std::min<rlim_t>(saved.rlim_cur, 4096)
                                             : address_space_used() + (1u << 20);
  ASSERT_EQ(0, setrlimit(c.resource, &low));
  Recorder starved;
  MMRESULT rc;
  int cause;
  {
    std::unique_ptr<Descriptors> taken;
    if (c.resource == RLIMIT_NOFILE) taken = std::make_unique<Descriptors>(c.spare);
    errno = 0;
    rc = starved.open(Recorder::pcm_format(44100, 1, 16));
    cause = errno;
  }
  ASSERT_EQ(0, setrlimit(c.resource, &saved));
  if (rc == MMSYSERR_NOERROR) waveInClose(starved.handle);
  std::printf("%s: the open gave %u, errno %d (%s)\n", c.name, rc, cause, std::strerror(cause));
  EXPECT_EQ(MMRESULT(MMSYSERR_NOMEM), rc) << "not 'no device'";
  EXPECT_NE(0, cause) << "errno names no cause";

  // Raised again: the next open records.
  ASSERT_EQ(MMSYSERR_NOERROR, rec.open(Recorder::pcm_format(44100, 1, 16)));
  rec.add_buffers(2, 512);
  rec.circulate();
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(rec.handle));
  feeder->start();
  EXPECT_TRUE(rec.wait_data(20, 10s)) << "nothing recorded once the limit was raised";
  EXPECT_EQ(1u, waveInGetNumDevs());
}

INSTANTIATE_TEST_SUITE_P(Limits, LayerExhaustion,
                         ::testing::Values(ExhaustionCase{"no_descriptor", RLIMIT_NOFILE, 0},
                                           ExhaustionCase{"seven_descriptors", RLIMIT_NOFILE, 7},
                                           ExhaustionCase{"address_space", RLIMIT_AS, 0}),
                         [](const auto &info) { return std::string(info.param.name); });
