// The drive tools' jobs reach the window through the one job road of core.
#pragma once

#include "core/job_events.h"
