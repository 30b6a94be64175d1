// The plug-in's two exports: its build time and the serial-port factory.
#include "plugins/fennry/Fennry.h"
#include "shared/framework/Export.h"

PLUGIN_BUILD_TIME_EXPORT()
PLUGIN_HARDWARE_SERIAL_EXPORT(Fennry)
