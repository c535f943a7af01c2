// The drive record lives in core (the drive service hands it out).
#pragma once

#include "core/usb_info.h"
