/*
 * Runs routerMain as a process and returns its result as exit status.
 */
#include "core/helpers/RouterMappingHelper.h"

int main() { return velkin::helpers::routerMain(); }
