// SONVEL_BACKEND set for the life of an object, and put back as it was after: for the tests
// of what only one of the layer's ways to the sound has (ALSA's own PCMs, its plugins).
#ifndef SONVEL_TEST_CHOSEN_BACKEND_H
#define SONVEL_TEST_CHOSEN_BACKEND_H

#include <cstdlib>
#include <cstring>
#include <string>

namespace sonvel_test {

class ChosenBackend {
public:
  explicit ChosenBackend(const char *value) {
    const char *saved = std::getenv("SONVEL_BACKEND");
    had_saved_ = saved != nullptr;
    if (saved) saved_ = saved;
    if (value)
      setenv("SONVEL_BACKEND", value, 1);
    else
      unsetenv("SONVEL_BACKEND");
  }
  ~ChosenBackend() {
    if (had_saved_)
      setenv("SONVEL_BACKEND", saved_.c_str(), 1);
    else
      unsetenv("SONVEL_BACKEND");
  }
  ChosenBackend(const ChosenBackend &) = delete;
  ChosenBackend &operator=(const ChosenBackend &) = delete;

private:
  std::string saved_;
  bool had_saved_ = false;
};

// Whether this run sends the layer to ALSA only (SONVEL_BACKEND=alsa).
inline bool alsa_backend_chosen() {
  const char *value = std::getenv("SONVEL_BACKEND");
  return value && std::strcmp(value, "alsa") == 0;
}

} // namespace sonvel_test

#endif
