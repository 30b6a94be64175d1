#include "plugins/gantry/SmEcuKwp2000.h"

template struct SmEcuTable::Sm<SmEcuKwp2000::Policy>;
