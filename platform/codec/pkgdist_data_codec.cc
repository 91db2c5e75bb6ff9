// Codec of the data datagram records and of the file-control record.
#include "platform/marsh_pkgdist.h"

#include "c_entry_points.h"
#include "record_schemas.h"

namespace marsh {
namespace {

// Describes the data datagram header, the bodies that can follow it and the file-control payload
// as field tables, then makes a schema from each table and C functions from each schema. Header
// and body are separate records, encoded one behind the other, so each has its own presence bits
// starting at 0. Kinds and bit numbers fix the format, while the C type of a member must suit the
// kind in its row.
constexpr FieldDesc kDataMsgHdrFields[] = {
    MARSH_FIELD(pkgdist_data_msg_hdr, msg_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_msg_hdr, node_ip, kU32, 1),
};

constexpr FieldDesc kSendReqFields[] = {
    MARSH_FIELD(pkgdist_data_send_req, file_type, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_req, storage_loc, kU32, 1),
    MARSH_FIELD(pkgdist_data_send_req, prio, kU32, 2),
    MARSH_FIELD(pkgdist_data_send_req, name, kText, 3),
};

// Numbers alone, with no text or list that would need memory of its own.
constexpr FieldDesc kSendReqSingleFields[] = {
    MARSH_FIELD(pkgdist_data_send_req_single, file_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_req_single, segment, kU32, 1),
    MARSH_FIELD(pkgdist_data_send_req_single, count, kU32, 2),
};

// status is 64 bits wide and takes up to ten bytes, where the other numbers take up to five.
constexpr FieldDesc kSendReqDoneFields[] = {
    MARSH_FIELD(pkgdist_data_send_req_done, file_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_req_done, status, kU64, 1),
    MARSH_FIELD(pkgdist_data_send_req_done, name, kText, 2),
    MARSH_FIELD(pkgdist_data_send_req_done, storage_loc, kU32, 3),
};

// With ten fields the presence bits run into a second byte, which holds is_symlink and
// storage_loc. A file without addresses leaves bit 7 clear.
constexpr FieldDesc kFileInfoFields[] = {
    MARSH_FIELD(pkgdist_data_send_file_info, file_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_file_info, name, kText, 1),
    MARSH_FIELD(pkgdist_data_send_file_info, size, kU32, 2),
    MARSH_FIELD(pkgdist_data_send_file_info, segment_size, kU32, 3),
    MARSH_FIELD(pkgdist_data_send_file_info, status, kU64, 4),
    MARSH_FIELD(pkgdist_data_send_file_info, mode, kU32, 5),
    MARSH_FIELD(pkgdist_data_send_file_info, mtime, kU32, 6),
    MARSH_COUNTED_FIELD(pkgdist_data_send_file_info, node_ips, kU32List, 7, node_ips_count),
    MARSH_FIELD(pkgdist_data_send_file_info, is_symlink, kU8, 8),
    MARSH_FIELD(pkgdist_data_send_file_info, storage_loc, kU32, 9),
};

// resend can be absent, and its bit then reads as clear after decoding. data may contain zero
// bytes, since its end comes from data_len and not from a terminator.
constexpr FieldDesc kSegmentFields[] = {
    MARSH_FIELD(pkgdist_data_send_segment, file_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_segment, segment, kU32, 1),
    MARSH_FIELD(pkgdist_data_send_segment, resend, kU8, 2),
    MARSH_COUNTED_FIELD(pkgdist_data_send_segment, data, kBytes, 3, data_len),
};

// node_ips and storage_loc have bits 2 and 3 here but 7 and 9 in the file info, so the two tables
// are not interchangeable.
constexpr FieldDesc kMissDoneFields[] = {
    MARSH_FIELD(pkgdist_data_send_miss_done, file_id, kU32, 0),
    MARSH_FIELD(pkgdist_data_send_miss_done, name, kText, 1),
    MARSH_COUNTED_FIELD(pkgdist_data_send_miss_done, node_ips, kU32List, 2, node_ips_count),
    MARSH_FIELD(pkgdist_data_send_miss_done, storage_loc, kU32, 3),
};

// The fields present depend on the operation: a cancel carries op and xact_id alone, at most 11
// bytes, while a send or a delete adds the list of files.
constexpr FieldDesc kFileSendCtrlFields[] = {
    MARSH_FIELD(pkgdist_file_send_ctrl, op, kU32, 0),
    MARSH_FIELD(pkgdist_file_send_ctrl, xact_id, kU32, 1),
    MARSH_FIELD(pkgdist_file_send_ctrl, file_type, kU32, 2),
    MARSH_FIELD(pkgdist_file_send_ctrl, storage_loc, kU32, 3),
    MARSH_FIELD(pkgdist_file_send_ctrl, prio, kU32, 4),
    MARSH_COUNTED_FIELD(pkgdist_file_send_ctrl, files, kTextList, 5, files_count),
};

}  // namespace

// As constinit constants the schemas are ready before any code runs, so other globals may use them
// during start-up.
constinit const RecordSchema kPkgdistDataMsgHdrSchema = MARSH_SCHEMA(pkgdist_data_msg_hdr, kDataMsgHdrFields);
constinit const RecordSchema kPkgdistDataSendReqSchema = MARSH_SCHEMA(pkgdist_data_send_req, kSendReqFields);
constinit const RecordSchema kPkgdistDataSendReqSingleSchema =
    MARSH_SCHEMA(pkgdist_data_send_req_single, kSendReqSingleFields);
constinit const RecordSchema kPkgdistDataSendReqDoneSchema =
    MARSH_SCHEMA(pkgdist_data_send_req_done, kSendReqDoneFields);
constinit const RecordSchema kPkgdistDataSendFileInfoSchema =
    MARSH_SCHEMA(pkgdist_data_send_file_info, kFileInfoFields);
constinit const RecordSchema kPkgdistDataSendSegmentSchema = MARSH_SCHEMA(pkgdist_data_send_segment, kSegmentFields);
constinit const RecordSchema kPkgdistDataSendMissDoneSchema =
    MARSH_SCHEMA(pkgdist_data_send_miss_done, kMissDoneFields);
constinit const RecordSchema kPkgdistFileSendCtrlSchema = MARSH_SCHEMA(pkgdist_file_send_ctrl, kFileSendCtrlFields);

}  // namespace marsh

// One line for each schema above; without its line a record would have a schema but no C
// functions. Decode and free take two arguments after the allocator or release function, a context
// and flags.
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_msg_hdr, marsh::kPkgdistDataMsgHdrSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_req, marsh::kPkgdistDataSendReqSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_req_single, marsh::kPkgdistDataSendReqSingleSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_req_done, marsh::kPkgdistDataSendReqDoneSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_file_info, marsh::kPkgdistDataSendFileInfoSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_segment, marsh::kPkgdistDataSendSegmentSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_data_send_miss_done, marsh::kPkgdistDataSendMissDoneSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(pkgdist_file_send_ctrl, marsh::kPkgdistFileSendCtrlSchema)
