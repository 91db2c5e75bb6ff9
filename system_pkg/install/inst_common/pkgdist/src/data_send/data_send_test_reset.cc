/*
 * Empties the data side's shared databases and queues and clears its counters and thread marks, so
 * that each test starts from the same state. ResetForTest holds no database lock while it empties
 * the lists, so no other thread may be using them.
 */
#include <stdlib.h>

#include "data_send_internal.h"

namespace pkgdist::data_send {

void ResetForTest() {
  ResetStatusForTest();
  // Removal moves the list's head on, which ends the loop; it must come before the free.
  while (auto *x = static_cast<DATA_SEND_FILE_DB *>(G_data_send_file_db.first)) {
    pkgdist_db_remove(&G_data_send_file_db, x);
    pkgdist_data_send_file_db_free(x);
  }
  while (auto *f = static_cast<FILE_SEND_DB *>(G_file_send_db.first)) {
    pkgdist_db_remove(&G_file_send_db, f);
    pkgdist_file_send_db_free(f);
  }
  G_file_send_db.next_id = PKGDIST_DB_FIRST_ID;
  ResetFileQueuesForTest();
  {
    MutexHold tx(G_pkgdist_dataq_mutex, __func__);
    // The queue heads are touched only once they have been initialised.
    if (G_data_tx_queue_inited == 1) {
      for (queue_head *q : {&G_pkgdist_data_qhi, &G_pkgdist_data_qmed, &G_pkgdist_data_qlo}) {
        while (auto *e = static_cast<DATA_Q2_ENTRY *>(queue_dequeue(q))) {
          ReleaseBuffer(e->buffer);
          free(e);
        }
      }
    }
  }
  g_xact_counter = 0;
  // No thread of data send runs in a test that resets: their marks go too.
  StoreShared(G_send_file_thread_running, 0);
  G_pkgdist_file_send_thread_waiting = 0;
  G_data_tx_thread_running = 0;
  G_pkgdist_data_tx_thread_waiting = 0;
}

}  // namespace pkgdist::data_send
