// The switches of wavein_test_hooks.h.  Built only into the tests' variant of the layer.
#include "layer.h"
#include "wavein_test_hooks.h"

extern "C" {

void sonvel_wavein_late_reset(unsigned delay_ms) { sonvel_platform::late_reset_ms = delay_ms; }

unsigned sonvel_wavein_openings_pending(void) { return sonvel_platform::opens_unfinished(); }

} // extern "C"
