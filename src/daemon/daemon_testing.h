// daemon_testing.h - what only the tests call of zentsd's library: resets
// and read-outs of the child table. Never included by the daemon itself.
#pragma once

namespace zentsd {

// Entries in the child table now.
int child_table_count();
// Forgets every address's failed logons.
void child_table_forget_logons();

}  // namespace zentsd
