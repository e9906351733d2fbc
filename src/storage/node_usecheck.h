// node_usecheck.h - the volume free lists checked against what the data
// nodes name: the start's check of the used-cluster lists, recovery's
// release of the pages in use that nothing names, and recovery's
// re-marking of a node's used pages.
//
// Context: the server thread, after recovery and before the start-up
// checkpoint (which writes what they change); no other task runs yet.
#pragma once
#include <cstdint>

#include "storage/node_format.h"

struct Node;

// Every page a data node lists (its used-cluster list pages and the
// clusters on them) that the volume free list marks free is marked used,
// each logged with the node and the page: a free list a disk or a person
// damaged would hand the page out again and two owners would write it.
// A list page that is outside the set or not a list page ends that node's
// walk with a log line (the node's own reads refuse it later). 0, or -1
// when the data root cannot be read.
int Node_CheckUsedPages();

// A node type whose meta data head item lists of its own beyond the
// used-cluster list (the record file's free list, whose items are record
// numbers): fn puts those lists' heads into heads (at most max) and
// returns how many, or -1 when the meta data do not read as the type's.
using Node_MetaListsFn = int (*)(const uint8_t* meta, uint32_t size, Node_IHEAD* heads, int max);
// Registers fn (none removes it) for a node type.
void Node_SetMetaListsFn(uint16_t node_type, Node_MetaListsFn fn);

// Recovery's last step, once the log is rebuilt: every page of a DATA or
// TEMP volume marked in use that no recovered structure names (volume
// descriptors and free lists, the data root's node pages, each data
// node's used-cluster list and the clusters on it, a pool's free-list
// pages, the item lists a type's meta data head) is freed in memory, each
// run logged; the start-up checkpoint writes it. Such pages are what a
// crash cut off from their owners: allocations whose bits reached the disk
// before anything named them (a transaction the power cut, recovery's own
// allocations in a recovery cut in turn), and frees the log held when it
// went. Nothing is freed when a structure cannot be read whole, when a
// node is of a kind whose pages this does not know, or in on-line backup.
// The pages freed.
uint32_t Node_RecoverUnclaimedPages();

// Marks used every item-list page of node's used-cluster list, every
// cluster its items name, and every page of its pool free list. 0.
int Node_RecoverUsedPages(Node* node);
