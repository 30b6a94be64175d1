#pragma once
// The emulated-ECU record is a host-boundary record and lives in the framework now; this header
// stays so existing includes keep working.
#include "shared/framework/EmulatedEcu.h"
