// The plug-in's two exports: its build time and the emulator's factory.
#include "plugins/gantry/Gantry.h"
#include "shared/framework/Export.h"

PLUGIN_BUILD_TIME_EXPORT()
PLUGIN_HARDWARE_USB_EXPORT(Gantry)
