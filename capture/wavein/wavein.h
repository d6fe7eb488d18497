// The wave-input driver's record, for the driver table.
#ifndef SONVEL_WAVEIN_H
#define SONVEL_WAVEIN_H

#include "sonvel_driver.h"

extern "C" const InputDriver wavein_driver;

#endif
