// platform_testing.h - what only the tests call of the platform layer: the
// switch to another file system (the fault file double), the refusal of
// thread starts, and read-outs of state the system never asks for. Never
// included by the system's own callers.
#pragma once
#include <cstddef>

namespace platform {

class FileSystem;
struct Fiber;

// The file system in use; set_file_system(nullptr) brings back the
// operating system's. Installing one is meant for tests, before any file is
// opened.
FileSystem* file_system();
void set_file_system(FileSystem* fs);

// For tests that stand in for a system with no thread to spare: the hook
// sees each start by name and returns an errno value to refuse it, or 0.
// None removes it.
using ThreadStartHook = int (*)(const char* name);
void set_thread_start_hook(ThreadStartHook hook);

// Usable stack bytes of a created fiber (0 for a main fiber).
size_t fiber_stack_size(const Fiber* fiber);

// True once become_user succeeded: nothing to go back to.
bool is_user_for_good();

}  // namespace platform
