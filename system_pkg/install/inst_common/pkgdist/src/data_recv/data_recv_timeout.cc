// The periodic time-out scan of DATA_FILE (files whose FILE INFO or data do
// not come are asked for again, and fail after their retries; old stat entries
// expire; the receive threads stop when nothing is left), and the change of
// lead.
#include <errno.h>

#include <algorithm>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

enum class Rule { kNone, kFileInfo, kMissing, kStalled, kNoData };

Rule RuleFor(const FILE_RECV_DB *e, uint64_t now) {
  const uint64_t r = e->retries + 1ull;
  if (e->wait_file_info && now - e->last_time >= G_data_rto.file_info_timeout * r) return Rule::kFileInfo;
  if (e->miss_cnt != 0 && now - e->miss_time >= G_data_rto.segment_timeout * r) return Rule::kMissing;
  if (e->segment_rcvd != 0 && e->segment_rcvd < e->segment_cnt &&
      e->segment_cnt - e->segment_rcvd < kStallRepairLimit && now - e->last_time >= G_data_rto.segment_timeout * r) {
    return Rule::kStalled;
  }
  if (e->segment_rcvd < e->segment_cnt && now - G_data_recv_file_last_msg >= G_data_rto.not_done_timeout * r) {
    return Rule::kNoData;
  }
  return Rule::kNone;
}

void GiveUp(Rule rule, const FILE_RECV_DB *e) {
  switch (rule) {
    case Rule::kFileInfo:
      PD_INFO(1, "DATA File Info Receive Max Timeout - Name %s\n", e->name);
      break;
    case Rule::kMissing:
      PD_INFO(1, "DATA File Missing Segment Max Timeout - Id %d Name %s\n", e->file_id, e->name);
      break;
    case Rule::kStalled:
      PD_INFO(1, "DATA File Segment Max Timeout - Id %d Name %s\n", e->file_id, e->name);
      break;
    case Rule::kNoData:
      PD_INFO(1, "DATA File Not Done Max Timeout - Name %s\n", e->name);
      break;
    case Rule::kNone:
      break;
  }
  Count(kFileTimeout);
}

void Act(Rule rule, FILE_RECV_DB *e, uint64_t now) {
  e->retries++;
  switch (rule) {
    case Rule::kFileInfo:
      PD_INFO(1, "DATA File Info Receive Timeout - Name %s - send again\n", e->name);
      Count(kFileInfoTmout);
      (void)pkgdist_data_send_file_req(e->name, e->file_type, e->storage_loc, e->prio);
      e->last_time = now;
      break;
    case Rule::kMissing:
      PD_INFO(1, "DATA File Missing Segment Timeout - Id %d Name %s - send again\n", e->file_id, e->name);
      Count(kFileMissSegTo);
      RequestMarkedAgain(e, now);
      break;
    case Rule::kStalled:
      PD_INFO(1, "DATA File Segment Timeout - Id %d Name %s - send req single\n", e->file_id, e->name);
      Count(kFileSegTmout);
      RequestEverythingMissing(e, now);
      break;
    case Rule::kNoData:
      PD_INFO(1, "DATA File Not Done Timeout - Name %s - send request again\n", e->name);
      Count(kFileNotDneTo);
      (void)pkgdist_data_send_file_req(e->name, e->file_type, e->storage_loc, e->prio);
      e->last_time = now;
      e->wait_file_info = 1;
      G_data_recv_file_last_msg = now;
      break;
    case Rule::kNone:
      break;
  }
}

// The time-out rules over every entry; the file-receive lock is held, and let
// go around the finishing of an entry that gives up.
void ScanEntries(DbLock &lock, uint64_t now) {
  auto *e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first);
  while (e != nullptr) {
    const Rule rule = RuleFor(e, now);
    if (rule == Rule::kNone) {
      e = e->next;
      continue;
    }
    if (e->retries >= G_data_rto.max_retries) {
      GiveUp(rule, e);
      TakeOut(e);
      lock.Unlock();
      FinishEntry(instcomm_status_errno(ETIMEDOUT), e);
      lock.Lock();
      e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first);
      continue;
    }
    Act(rule, e, now);
    e = e->next;
  }
}

}  // namespace

namespace pkgdist::data_recv {

void AskAgainForWholeFile(FILE_RECV_DB *e, uint64_t now) {
  ForgetAsked(e);
  (void)pkgdist_data_send_file_req(e->name, e->file_type, e->storage_loc, e->prio);
  e->last_time = now;
  e->wait_file_info = 1;
}

}  // namespace pkgdist::data_recv

extern "C" {

int pkgdist_data_recv_timeout(void) {
  const uint64_t now = Now();
  {
    DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
    ScanEntries(lock, now);
  }
  DbLock stat_lock(G_file_stat_db, "pkgdist_file_stat_db_lock");
  auto *s = static_cast<FILE_STAT_DB *>(G_file_stat_db.first);
  while (s != nullptr) {
    if (now - s->created > G_data_rto.stat_life) {
      Count(kStatRemove);
      pkgdist_db_remove(&G_file_stat_db, s);
      pkgdist_file_stat_db_free(s);
      s = static_cast<FILE_STAT_DB *>(G_file_stat_db.first);
      continue;
    }
    s = s->next;
  }
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  if (G_file_recv_db.count == 0 && G_file_stat_db.count == 0) {
    PD_INFO(2, "DATA File Receive DB Empty - Stop RX threads\n");
    pkgdist_data_recv_rx_stop();
    pkgdist_data_recv_file_stop();
  }
  return 0;
}

// A file that still misses a few segments, whose carousel has passed, and
// that has neither asked for anything nor had an answer for a while: the
// answers to its last repair requests, or the last segments of the cycle,
// were lost, and no later datagram will show it (RepairCame needs a later
// answer, a gap a later segment). A carousel that comes round again (for a
// receiver that joined late) does not hold this back. Asked for again after
// QuietWait, or sooner once an answer is due and nothing of the file comes
// (data_recv_internal.h), well before segment_timeout; a few times at most without progress, and never
// counted as a retry, so a silent lead still fails the file on the usual rules.
void pkgdist_data_recv_quiet_check(void) {
  const uint64_t now = Now();
  const uint64_t wait = QuietWait();
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  for (auto *e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first); e != nullptr; e = e->next) {
    if (e->wait_file_info || e->file_id == 0 || e->segment_rcvd == 0 || e->segment_rcvd >= e->segment_cnt ||
        e->segment_cnt - e->segment_rcvd >= kStallRepairLimit || e->quiet_asks >= G_data_rto.max_retries) {
      continue;
    }
    const uint64_t since = std::max(e->miss_time, e->pass_again ? uint64_t{0} : e->carousel_time);
    // Any segment of the file, the carousel's or a repair, shows it is not quiet.
    const bool answers_gone = now - since >= AnswerDue() && now - e->last_time >= GroupQuiet();
    if (now - since < wait && !answers_gone) continue;
    PD_INFO(1, "DATA File Quiet - Id %d Name %s missing %d - send req single\n", e->file_id, e->name,
            e->segment_cnt - e->segment_rcvd);
    e->quiet_asks++;
    RequestEverythingMissing(e, now, false);
  }
}

void pkgdist_data_recv_new_lead(void) {
  const uint64_t now = Now();
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  for (auto *e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first); e != nullptr; e = e->next) {
    e->file_id = 0;
    e->retries = 0;
    ForgetAsked(e);
    (void)pkgdist_data_send_file_req(e->name, e->file_type, e->storage_loc, e->prio);
    e->last_time = now;
    e->wait_file_info = 1;
  }
}

}  // extern "C"
