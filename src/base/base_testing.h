// base_testing.h - what only the tests call of the base services: fault
// hooks. Never included by the system's own callers.
#pragma once
#include <cstddef>

// The allocator des_makekey takes its block from. Fault-injection tests
// replace it; none restores malloc.
void des_set_key_alloc(void* (*alloc)(size_t));
