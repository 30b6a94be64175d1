/*
 * Defines the UDS machine's constructor, which turns negative responses on under the name
 * SmEcuUds.
 */
#include "plugins/gantry/SmEcuUds.h"

SmEcuUds::Sm::Sm(const AnswerTable* table) : SmEcuTable::Sm(table, true, "SmEcuUds") {}
