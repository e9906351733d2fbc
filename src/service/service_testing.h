// service_testing.h - what only the tests call of the service library:
// fault hooks. Never included by the system's own callers.
#pragma once
#include <cstddef>

// Tests: the allocation http_base64_decode uses; none restores malloc.
void http_set_base64_alloc(void* (*alloc)(size_t));
