// The schema of every codec record, for the C functions and for tests and fuzzers.
#pragma once

#include "record_schema.h"

namespace marsh {

extern const RecordSchema kPkgdistCtrlMsgHdrSchema;
extern const RecordSchema kPkgdistCtrlMsgSchema;

extern const RecordSchema kPkgdistDataMsgHdrSchema;
extern const RecordSchema kPkgdistDataSendReqSchema;
extern const RecordSchema kPkgdistDataSendReqSingleSchema;
extern const RecordSchema kPkgdistDataSendReqDoneSchema;
extern const RecordSchema kPkgdistDataSendFileInfoSchema;
extern const RecordSchema kPkgdistDataSendSegmentSchema;
extern const RecordSchema kPkgdistDataSendMissDoneSchema;
extern const RecordSchema kPkgdistFileSendCtrlSchema;

extern const RecordSchema kInstNodeLocationSchema;
extern const RecordSchema kInstNodeIdSchema;
extern const RecordSchema kInstOpProgressSchema;
extern const RecordSchema kInstSwpPackageSchema;
extern const RecordSchema kSpDetailSchema;

}  // namespace marsh
