// backup_control.h - on-line backup mode as the log sees it: starting and
// stopping it around the log's freeze and checkpoints, the redo of its two
// records (opcodes 19 and 20), and the functions through which the volume
// set's redirection (backup_redirect) writes those records to the log.
//
// Context: tasks of the server thread. Vol_BeginRedirection runs under the
// exclusive API lock that the freeze takes; Vol_EndRedirection holds
// checkpoints off while it copies pages home.
#pragma once
#include <cstdint>

#include "storage/node.h"

// Starts backup mode: freezes the log, flags the volumes. 0, or -1 (already
// on, or the freeze failed).
int Vol_BeginRedirection();
// Stops backup mode: carries out the deferred extensions, writes every
// redirected page home, clears the flags and takes a checkpoint, so that no
// later crash replays a LOG copy over a newer home page. 0 or -1.
int Vol_EndRedirection();

// Redo handlers of opcodes 20 and 19, and their registration in the log's
// backup redo tables, together with the redirection's log functions
// (Vol_SetRedirectLog).
int Vol_RecoverRedirection(Node* node, const void* data, uint32_t size, const Node_ADDR* pos);
int Vol_RecoverExtendAction(Node* node, const void* data, uint32_t size, const Node_ADDR* pos);
void Vol_RegisterRedirectHandlers();
