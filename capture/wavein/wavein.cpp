// The wave-input driver.  Recording is not built yet: open and pause refuse honestly.
#include "wavein.h"

namespace {

int wavein_open(const SDL_AudioSpec *, SDL_AudioSpec *) {
  SDL_SetError("Recording is not available yet");
  return -1;
}

int wavein_pause(int) {
  SDL_SetError("Device not open");
  return -1;
}

void wavein_close(void) { capture_status = SDL_AUDIO_STOPPED; }

} // namespace

extern "C" {

int null_init(void) { return 0; }

void null_quit(void) { SDL_CloseSonvel(); }

const InputDriver wavein_driver = {
    /* description */ "Input driver using Windows DIB audio",
    /* contact     */ "sonvel-devel@lists.sonvel.org",
    /* init        */ null_init,
    /* quit        */ null_quit,
    /* open        */ wavein_open,
    /* close       */ wavein_close,
    /* pause       */ wavein_pause,
};

} // extern "C"
