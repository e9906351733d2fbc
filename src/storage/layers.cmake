# The storage engine's sub-libraries, lowest first. Each links only the ones
# below it, and a file may include the headers of its own sub-library and of
# those below (check_layers.cmake, run as a test, refuses any other). A new
# file goes into exactly one list: its .cpp into _SOURCES, a header without
# a .cpp of its own into _HEADERS.
set(ZENT_STORAGE_LAYERS io cache core archive records)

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
set(ZENT_STORAGE_io_HEADERS disk_bytes.h volume_set_state.h)

# The buffer cache.
set(ZENT_STORAGE_cache_SOURCES buffer_cache.cpp)
set(ZENT_STORAGE_cache_HEADERS storage_testing.h)

# Nodes, pools and the transaction log, with backup control above the log.
set(ZENT_STORAGE_core_SOURCES
  backup_control.cpp
  fpool.cpp
  node.cpp
  node_cluster.cpp
  node_create.cpp
  node_flist.cpp
  node_format.cpp
  node_item_iter.cpp
  node_items.cpp
  node_items_redo.cpp
  node_log.cpp
  node_logrec.cpp
  node_meta.cpp
  node_orphans.cpp
  node_pool_services.cpp
  node_root.cpp
  node_tlog_seams.cpp
  node_usecheck.cpp
  pool.cpp
  pool_access.cpp
  pool_format.cpp
  pool_recover.cpp
  pool_tlog_seams.cpp
  pool_tx.cpp
  ssn.cpp
  syspool.cpp
  tlog_checkpoint.cpp
  tlog_format.cpp
  tlog_record.cpp
  tlog_seal.cpp
  tlog_seams.cpp
  tlog_tx.cpp
  vnode.cpp)
set(ZENT_STORAGE_core_HEADERS node_items_page.h node_state.h tlog.h tlog_state.h)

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
