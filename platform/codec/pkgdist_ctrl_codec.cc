// Codec of the control datagram records.
#include "platform/marsh_pkgdist.h"

#include "c_entry_points.h"
#include "record_schemas.h"

namespace marsh {
namespace {

// Defines the header and the body of control datagrams as field tables, from which the schemas and
// then the C functions are made. Each row gives a member, its wire kind and its presence bit, and
// sender and receiver must agree on all of them. Ten header fields need two bytes of presence
// bits.
constexpr FieldDesc kCtrlMsgHdrFields[] = {
    MARSH_FIELD(pkgdist_ctrl_msg_hdr, msg_id, kU32, 0),     MARSH_FIELD(pkgdist_ctrl_msg_hdr, node_ip, kU32, 1),
    MARSH_FIELD(pkgdist_ctrl_msg_hdr, pid, kU32, 2),        MARSH_FIELD(pkgdist_ctrl_msg_hdr, sequence, kU32, 3),
    MARSH_FIELD(pkgdist_ctrl_msg_hdr, card_class, kU32, 4), MARSH_FIELD(pkgdist_ctrl_msg_hdr, segment, kU32, 5),
    MARSH_FIELD(pkgdist_ctrl_msg_hdr, is_uc, kU8, 6),       MARSH_FIELD(pkgdist_ctrl_msg_hdr, timestamp, kU64, 7),
    MARSH_FIELD(pkgdist_ctrl_msg_hdr, msg_nodeid, kU32, 8), MARSH_FIELD(pkgdist_ctrl_msg_hdr, mc_ack_sequence, kU32, 9),
};

// A counted field pairs a pointer with the member that holds its length.
constexpr FieldDesc kCtrlMsgFields[] = {
    MARSH_FIELD(pkgdist_ctrl_msg, msg_class, kU32, 0),
    MARSH_COUNTED_FIELD(pkgdist_ctrl_msg, dest_ids, kU32List, 1, dest_ids_count),
    MARSH_FIELD(pkgdist_ctrl_msg, total_size, kU32, 2),
    MARSH_FIELD(pkgdist_ctrl_msg, segment_size, kU32, 3),
    MARSH_FIELD(pkgdist_ctrl_msg, is_rxmt, kU8, 4),
    MARSH_COUNTED_FIELD(pkgdist_ctrl_msg, data, kBytes, 5, data_len),
};

}  // namespace

constinit const RecordSchema kPkgdistCtrlMsgHdrSchema = MARSH_SCHEMA(pkgdist_ctrl_msg_hdr, kCtrlMsgHdrFields);
constinit const RecordSchema kPkgdistCtrlMsgSchema = MARSH_SCHEMA(pkgdist_ctrl_msg, kCtrlMsgFields);

}  // namespace marsh

// Decode and free end in three extra arguments here, against two for the data records.
MARSH_DEFINE_RESERVED3_FUNCTIONS(pkgdist_ctrl_msg_hdr, marsh::kPkgdistCtrlMsgHdrSchema)
MARSH_DEFINE_RESERVED3_FUNCTIONS(pkgdist_ctrl_msg, marsh::kPkgdistCtrlMsgSchema)
