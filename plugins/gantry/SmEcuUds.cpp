#include "plugins/gantry/SmEcuUds.h"

template struct SmEcuTable::Sm<SmEcuUds::Policy>;
