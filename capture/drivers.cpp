// The driver table: every capture driver the library knows, in order of preference.
#include "wavein/wavein.h"

const InputDriver *const input_drivers[] = {&wavein_driver, nullptr};
