# The storage engine's sub-libraries, lowest first. Each links only the ones
# below it, and a file may include the headers of its own sub-library and of
# those below (check_layers.cmake, run as a test, refuses any other). A new
# file goes into exactly one list: its .cpp into _SOURCES, a header without
# a .cpp of its own into _HEADERS.
set(ZENT_STORAGE_LAYERS io cache node pool log archive records)

# Volume files, page transfers, the I/O threads, the volume set and the page
# map of on-line backup.
set(ZENT_STORAGE_io_SOURCES
  backup_redirect.cpp
  crash_point.cpp
  llist.cpp
  page_io.cpp
  tio.cpp
  volume_alloc.cpp
  volume_format.cpp
  volume_set.cpp)
set(ZENT_STORAGE_io_HEADERS disk_bytes.h storage_testing.h volume_set_state.h)

# The buffer cache.
set(ZENT_STORAGE_cache_SOURCES buffer_cache.cpp)
set(ZENT_STORAGE_cache_HEADERS)

# Nodes: handles, descriptors and roots, clusters and item lists, meta
# data (kept in the system pool through node_pool_services), the vnode
# cache, the node log-record hash, the task-session functions, and the
# log's formats they name (tlog_format). They reach the pools and the log
# only through the tables here (node_pool_services, node_tlog_seams), which
# the layers above bind.
set(ZENT_STORAGE_node_SOURCES
  node.cpp
  node_cluster.cpp
  node_create.cpp
  node_format.cpp
  node_item_iter.cpp
  node_items.cpp
  node_items_redo.cpp
  node_logrec.cpp
  node_meta.cpp
  node_pool_services.cpp
  node_root.cpp
  node_tlog_seams.cpp
  ssn.cpp
  tlog_format.cpp
  vnode.cpp)
set(ZENT_STORAGE_node_HEADERS node_items_page.h node_state.h)

# Pools: pool nodes and their free lists, FPool chains, the system pool,
# pools inside transactions (through pool_tlog_seams, which the log binds),
# and recovery's checks of the nodes' used pages and lists.
set(ZENT_STORAGE_pool_SOURCES
  fpool.cpp
  node_flist.cpp
  node_orphans.cpp
  node_usecheck.cpp
  pool.cpp
  pool_access.cpp
  pool_format.cpp
  pool_recover.cpp
  pool_tlog_seams.cpp
  pool_tx.cpp
  syspool.cpp)
set(ZENT_STORAGE_pool_HEADERS)

# The transaction log: records, transactions, seals, checkpoint and
# recovery, the node layer's log records, and backup control above the log.
set(ZENT_STORAGE_log_SOURCES
  backup_control.cpp
  node_log.cpp
  tlog_checkpoint.cpp
  tlog_record.cpp
  tlog_seal.cpp
  tlog_seams.cpp
  tlog_tx.cpp)
set(ZENT_STORAGE_log_HEADERS tlog.h tlog_state.h)

# Archives: the byte stream, the writer, the reader and the restore of nodes.
set(ZENT_STORAGE_archive_SOURCES
  archive_format.cpp
  archive_reader.cpp
  archive_stream.cpp
  archive_writer.cpp
  node_restore.cpp)
set(ZENT_STORAGE_archive_HEADERS)

# Fixed-record files.
set(ZENT_STORAGE_records_SOURCES
  fixrec.cpp
  fixrec_format.cpp
  fixrec_log.cpp
  fixrec_restore.cpp)
set(ZENT_STORAGE_records_HEADERS fixrec_internal.h)
