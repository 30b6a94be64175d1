#include "plugins/gantry/SmEcuIso9141.h"

template struct SmEcuTable::Sm<SmEcuIso9141::Policy>;
