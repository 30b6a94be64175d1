/*
 * Sets up the KWP2000 machine: table answers, and a negative response for requests with none.
 */
#include "plugins/gantry/SmEcuKwp2000.h"

SmEcuKwp2000::Sm::Sm(const AnswerTable* table) : SmEcuTable::Sm(table, true, "SmEcuKwp2000") {}
