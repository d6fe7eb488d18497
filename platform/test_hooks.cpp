// The switches of wavein_test_hooks.h.  Built only into the tests' variant of the layer.
#include "layer.h"
#include "pulse_library.h"
#include "wavein_test_hooks.h"

extern "C" {

void sonvel_wavein_late_reset(unsigned delay_ms) { sonvel_platform::late_reset_ms = delay_ms; }

unsigned sonvel_wavein_openings_pending(void) { return sonvel_platform::opens_unfinished(); }

void sonvel_wavein_hide_pulse_library(int hidden) { sonvel_platform::pulse_hidden = hidden != 0; }

} // extern "C"
