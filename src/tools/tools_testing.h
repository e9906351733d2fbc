// tools_testing.h - what only the tests call of the utilities' libraries:
// internals a test pins down. Never included by the utilities themselves.
#pragma once
#include <cstdint>

// The set identifier a new set gets.
uint32_t Vol_NewSetId();
