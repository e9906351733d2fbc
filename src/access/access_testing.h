// access_testing.h - what only the access layer's tests call: hooks that
// let a test act at a point where a task may suspend, the lock queue's
// invariant check, and resets and read-outs of state the server never asks
// for. An internal header like idb_internal.h: never included by the
// layer's callers.
#pragma once
#include <cstdint>

#include "access/idb_internal.h"

struct idb_scan_ctx;
struct lock_entry;

// Tests: called in open_db_session after the sharing check, where the
// catalog scans may suspend (none: nothing).
void idb_set_open_scan_hook(void (*hook)());

// Tests: called in a count after each key counted (with the count so far),
// where another session's change may come between two steps (none:
// nothing).
void idb_set_count_step_hook(void (*hook)(int32_t counted));

// Tests: called before each record number a scan visits (none: nothing),
// where the yield falls.
void idb_set_scan_visit_hook(void (*hook)(uint32_t recno));

// Whether the queue from head to tail is sound: its links agree, no two
// granted or held-back entries of different sessions conflict, and every
// waiting entry has a blocker (a granted or held-back entry, or a waiting
// one before it). Test builds check the server's queue after every change.
bool idb_lock_queue_sound(const lock_entry* head, const lock_entry* tail);
// The conflict code of a request e against another entry h of the queue
// as the queue tests it (0 none, 20 to 25, -2 values that cannot be
// compared); for checks of the queue's invariants.
int idb_lock_conflict(const lock_entry* e, const lock_entry* h);
// Tests: forget the statistics (the queue must be empty).
void idb_reset_lock_stats();

// Nonzero while the context holds an open key or chain scan (tests).
int idb_scan_is_open(const idb_scan_ctx* ctx);
