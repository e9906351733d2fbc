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
// later crash replays a LOG copy over a newer home page. 0, or -1: the
// final checkpoint failed (backup mode is off; the checkpoint task tries
// again), or a page could not be copied home or an extension made (the
// file system full, a disk error: status 20, logged), and backup mode stays
// on with the extensions and redirections left, to be ended again later.
int Vol_EndRedirection();

// Redo handlers of opcodes 20 and 19 (bound in the engine's table of
// log-record owners).
int Vol_RecoverRedirection(Node* node, const void* data, uint32_t size, const Node_ADDR* pos);
int Vol_RecoverExtendAction(Node* node, const void* data, uint32_t size, const Node_ADDR* pos);
// Gives the volume set's redirection the log functions through which it
// writes those records (Vol_SetRedirectLog); Tlog_Init calls it.
void Vol_RegisterRedirectLog();
