// access_log.h - the transaction log as the access layer's tests and the
// server's request tests run on it: the catalog's handlers and a root log
// node, with the handlers of the B-trees and the record files. Public
// headers only, so that the tests of other layers take it too.
#pragma once
#include <gtest/gtest.h>

#include "catalog/syscat_tx_fixture.h"
#include "index/btree.h"
#include "storage/fixrec.h"

namespace access_test {

inline void start_access_log() {
  syscat_tx_test::start_log();
  ASSERT_EQ(btree_Init(), 0);
  ASSERT_EQ(FixRec_Init(), 0);
}

}  // namespace access_test
