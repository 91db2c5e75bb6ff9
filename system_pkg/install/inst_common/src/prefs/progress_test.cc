// Node-location conversion and progress updates on the codec's records.
#include <cstring>

#include "gtest/gtest.h"
#include "instcomm_progress.h"

namespace {

TEST(NodeLocation, ConvertsBothWaysAndSetsPresence) {
  inst_node_id id{};
  inst_node_id_set_rack(&id, 1);
  inst_node_id_set_slot(&id, 7);
  // A field set to 0 has to count as present after the conversion, which a check for non-zero
  // values would miss.
  inst_node_id_set_instance(&id, 0);
  inst_node_location loc{};
  instcomm_nodeid_to_nodeloc(&id, &loc);
  EXPECT_EQ(loc.rack, 1u);
  EXPECT_EQ(loc.slot, 7u);
  EXPECT_EQ(loc.instance, 0u);
  EXPECT_TRUE(inst_node_location_has_rack(&loc));
  EXPECT_TRUE(inst_node_location_has_slot(&loc));
  EXPECT_TRUE(inst_node_location_has_instance(&loc));

  // A location decoded from the wire converts to an id that encodes the same.
  inst_node_location wire{};
  // The largest 32-bit value shows that nothing on the way narrows the number.
  inst_node_location_set_rack(&wire, 4294967295u);
  inst_node_location_set_slot(&wire, 12);
  inst_node_location_set_instance(&wire, 3);
  uint8_t buf[64];
  // Returns the encoded length, and the decoder below is given just these n bytes instead of the
  // whole buffer.
  const int64_t n = marsh_inst_node_location_encode_ext(&wire, buf, sizeof buf, nullptr, nullptr, nullptr);
  ASSERT_GT(n, 0);
  inst_node_location decoded{};
  ASSERT_GE(marsh_inst_node_location_decode_ext(&decoded, buf, static_cast<size_t>(n), malloc, nullptr, 0), 0);
  inst_node_id back{};
  instcomm_nodeloc_to_nodeid(&decoded, &back);
  EXPECT_EQ(back.rack, 4294967295u);
  EXPECT_EQ(back.slot, 12u);
  EXPECT_EQ(back.instance, 3u);
  // Presence is checked apart from the values, since an encoder can leave out a field that is not
  // marked as present.
  EXPECT_TRUE(inst_node_id_has_rack(&back) && inst_node_id_has_slot(&back) && inst_node_id_has_instance(&back));
}

TEST(Progress, AbsoluteAndSubOperationUpdates) {
  // Writable arrays, because the functions take the action as a plain char pointer.
  char add[] = "add";
  char activate[] = "activate";
  // One call with its expected result; changes is false where the record has to stay as it was.
  struct Step {
    bool absolute;
    uint32_t count, percent, state;
    char* action;
    uint32_t want_percent;
    bool changes;
  };
  inst_op_progress p{};
  // The order matters, since all steps work on one record. The fourth resets the percentage to 0,
  // so the fifth gives 0 + 10 / 3 = 3 and the last 3 + 250 = 253.
  const Step steps[] = {
      {true, 4, 250, 2, add, 62, true},         // 250 / 4
      {false, 4, 100, 3, activate, 87, true},   // 62 + 100 / 4
      {false, 0, 100, 9, add, 87, false},       // no sub-operation: nothing changes
      {true, 0, 100, 5, add, 0, true},          // no sub-operation: 0, state and action still set
      {false, 3, 10, 6, activate, 3, true},     // integer division
      {false, 1, 250, 6, activate, 253, true},  // no upper bound
  };
  for (const Step& s : steps) {
    // A copy taken before the call, for the steps that must leave the record alone.
    const inst_op_progress before = p;
    if (s.absolute) {
      instcomm_update_absolute_percent_complete(&p, s.count, s.percent, s.state, s.action);
    } else {
      instcomm_update_sub_op_percent_complete(&p, s.count, s.percent, s.state, s.action);
    }
    EXPECT_EQ(p.percent_complete, s.want_percent);
    if (s.changes) {
      EXPECT_EQ(p.op_state, s.state);
      EXPECT_EQ(p.action, s.action);  // stored, not copied
      EXPECT_TRUE(inst_op_progress_has_percent_complete(&p) && inst_op_progress_has_op_state(&p) &&
                  inst_op_progress_has_action(&p));
    } else {
      // Comparing the bytes covers the whole record, so a changed presence mark would show as well
      // as a changed value.
      EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
    }
  }
}

}  // namespace
