/*
 * Defines the shared GeneralSection pointer that other code reads settings through.
 */
#include "general.h"

// Starts null; it must be assigned before code such as the timeout lookup dereferences it.
GeneralSection* general_section = nullptr;
