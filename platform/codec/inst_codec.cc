// Codec of the install records.
#include "platform/marsh_inst.h"

#include "c_entry_points.h"
#include "record_schemas.h"

namespace marsh {
namespace {

// Describes five install records as tables of fields and turns each table into the C functions of
// its record. A row ties a struct member to its wire kind and its presence bit; MARSH_SCHEMA joins
// a table to its struct, and the macros at the end generate the functions from the schema. The bit
// numbers are part of the format, so a change to one has to reach writers and readers together.
constexpr FieldDesc kNodeLocationFields[] = {
    MARSH_FIELD(inst_node_location, rack, kU32, 0),
    MARSH_FIELD(inst_node_location, slot, kU32, 1),
    MARSH_FIELD(inst_node_location, instance, kU32, 2),
};

// Must keep the same kinds and bits as the location table: the install test encodes an
// inst_node_location and decodes it as an inst_node_id.
constexpr FieldDesc kNodeIdFields[] = {
    MARSH_FIELD(inst_node_id, rack, kU32, 0),
    MARSH_FIELD(inst_node_id, slot, kU32, 1),
    MARSH_FIELD(inst_node_id, instance, kU32, 2),
};

// Bits 0, 2 and 3 name members nothing here uses; they are left out.
constexpr FieldDesc kOpProgressFields[] = {
    MARSH_FIELD(inst_op_progress, percent_complete, kU32, 1),
    MARSH_FIELD(inst_op_progress, op_state, kU32, 4),
    MARSH_FIELD(inst_op_progress, action, kText, 5),
};

// Bits 2 and 4 to 8 name members nothing here uses; they are left out.
constexpr FieldDesc kSwpPackageFields[] = {
    MARSH_FIELD(inst_swp_package, name, kText, 0),
    MARSH_COUNTED_FIELD(inst_swp_package, rpms, kTextList, 1, rpms_count),
    MARSH_FIELD(inst_swp_package, build_time, kU64, 3),
    MARSH_FIELD(inst_swp_package, key_field_1, kText, 9),
    MARSH_FIELD(inst_swp_package, key_field_2, kText, 10),
    MARSH_FIELD(inst_swp_package, key_field_3, kText, 11),
    MARSH_FIELD(inst_swp_package, key_header, kText, 12),
};

// Bits 2 and up name members nothing here uses; they are left out.
constexpr FieldDesc kSpDetailFields[] = {
    MARSH_FIELD(sp_detail, name, kText, 0),
    MARSH_COUNTED_FIELD(sp_detail, rpms, kTextList, 1, rpm_count),
};

}  // namespace

// constinit stops the build if a schema cannot be set up at compile time, so none depends on the
// start-up order of other globals.
constinit const RecordSchema kInstNodeLocationSchema = MARSH_SCHEMA(inst_node_location, kNodeLocationFields);
constinit const RecordSchema kInstNodeIdSchema = MARSH_SCHEMA(inst_node_id, kNodeIdFields);
constinit const RecordSchema kInstOpProgressSchema = MARSH_SCHEMA(inst_op_progress, kOpProgressFields);
constinit const RecordSchema kInstSwpPackageSchema = MARSH_SCHEMA(inst_swp_package, kSwpPackageFields);
// The list count is called rpm_count in this struct but rpms_count in inst_swp_package.
constinit const RecordSchema kSpDetailSchema = MARSH_SCHEMA(sp_detail, kSpDetailFields);

}  // namespace marsh

// These stand outside the namespace, hence the marsh:: before each schema.
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(inst_node_location, marsh::kInstNodeLocationSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(inst_node_id, marsh::kInstNodeIdSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(inst_op_progress, marsh::kInstOpProgressSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(inst_swp_package, marsh::kInstSwpPackageSchema)
MARSH_DEFINE_DUPLICATE(inst_swp_package, marsh::kInstSwpPackageSchema)
MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(sp_detail, marsh::kSpDetailSchema)
MARSH_DEFINE_DUPLICATE(sp_detail, marsh::kSpDetailSchema)
