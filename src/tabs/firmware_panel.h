// The firmware card's panel a device session owns; it lives with the rest of
// the firmware code.
#pragma once

#include "firmware/panel.h"
