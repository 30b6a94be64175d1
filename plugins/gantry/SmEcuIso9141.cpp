/*
 * Sets up the ISO 9141 machine: table answers, no negative response for missing requests.
 */
#include "plugins/gantry/SmEcuIso9141.h"

SmEcuIso9141::Sm::Sm(const AnswerTable* table) : SmEcuTable::Sm(table, false, "SmEcuIso9141") {}
