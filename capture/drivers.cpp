// The driver table: every capture driver the library knows, in order of preference.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "wavein/wavein.h"

const InputDriver *const input_drivers[] = {&wavein_driver, nullptr};
