// The two unicast reports of a receiver to the lead's request port: a repair
// request for a run of segments and the completion report of a file.
#include <stdlib.h>
#include <string.h>

#include "data_recv_send.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

// SendRequest fills both error texts with a fixed argument list, so the conversions must keep
// their order and types: the encode text takes two sizes, the send text takes the size, the
// result, errno and its message.
const RequestKind kReqSingle = {
    data::kReqSingle,
    data::kReqSingleBuf,
    "DATA_SEND_REQ_SINGLE",
    "ERR:%s: data req single encode size '%zd' exceeds alloc size '%zd'\n",
    "ERR:%s: data req single uc sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n",
    kUcSndSinglSent,
};

const RequestKind kReqDone = {
    data::kReqDone,
    data::kReqDoneBuf,
    "DATA_SEND_REQ_DONE",
    "ERR:%s: data req done encode size '%zd' exceeds alloc size '%zd'\n",
    "ERR:%s: data req done uc sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n",
    kUcSndDoneSent,
};

// The body arrives untyped, so this may only be paired with a send whose body is a
// pkgdist_data_send_req_single; the cast checks nothing.
void TraceReqSingle(const void *body) {
  const auto *b = static_cast<const struct pkgdist_data_send_req_single *>(body);
  PD_INFO(1, "DATA Send File Req Single - File Id %d Segment %d Num %d\n", b->file_id, b->segment, b->count);
}

void TraceReqDone(const void *body) {
  const auto *b = static_cast<const struct pkgdist_data_send_req_done *>(body);
  PD_INFO(2, "DATA Send File Done - File Id %d Name %s Status %lx\n", b->file_id, b->name, b->status);
}

}  // namespace

extern "C" {

// A run may go past the last segment and wrap: in a file of 20 segments, segment 17 with count 5
// asks for 17, 18, 19, 0 and 1. Returns 0 or the error SendRequest reports.
uint64_t pkgdist_data_send_req_single(uint32_t file_id, uint32_t segment, uint32_t count) {
  struct pkgdist_data_send_req_single body;
  memset(&body, 0, sizeof body);
  pkgdist_data_send_req_single_set_file_id(&body, file_id);
  pkgdist_data_send_req_single_set_segment(&body, segment);
  pkgdist_data_send_req_single_set_count(&body, count);
  return SendRequest(__func__, kReqSingle, body, TraceReqSingle);
}

uint64_t pkgdist_data_send_file_done(uint32_t file_id, uint64_t status, const char *name, uint32_t storage_loc) {
  // Frees the name however the send ends.
  struct Body {
    // Zeroed from the start because the destructor also runs on the early return below, before any
    // field has been set.
    pkgdist_data_send_req_done rec{};
    ~Body() { marsh_pkgdist_data_send_req_done_free_ext(&rec, free, nullptr, 0); }
  } body;
  // The destructor releases the record's name with free, so it must be a heap copy and not the
  // caller's string. A null name is sent as an empty one.
  char *copy = strdup(name != nullptr ? name : "");
  if (copy == nullptr) {
    PD_ERR("ERR:%s: stddup() for DATA_SEND_FILE_DONE_NAME failed\n");
    return PKGDIST_ERR_NOMEM;
  }
  pkgdist_data_send_req_done_set_file_id(&body.rec, file_id);
  pkgdist_data_send_req_done_set_status(&body.rec, status);
  pkgdist_data_send_req_done_set_name(&body.rec, copy);
  pkgdist_data_send_req_done_set_storage_loc(&body.rec, storage_loc);
  // The result is computed before body is destroyed, so the name is still valid while it is
  // encoded and traced.
  return SendRequest(__func__, kReqDone, body.rec, TraceReqDone);
}

}  // extern "C"
