/*
 * Runs relayBridgeMain as a process and returns its result as exit status.
 */
#include "core/helpers/RelayBridgeHelper.h"

int main() { return velkin::helpers::relayBridgeMain(); }
