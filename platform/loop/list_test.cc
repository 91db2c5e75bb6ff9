/*
 * Tests the intrusive list through the function pointers in its head, as its callers use it.
 * Records from Recs carry their own nodes, and Walk follows the next links to turn the list into
 * ids that can be compared. The cases cover order, removal, ownership, the maximum, changes during
 * a walk, use after destroy and injected faults. The fixture supplies one unlimited list and
 * clears armed faults afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loop_test.h"
#include "platform/queue.h"

namespace {

// A record with its node inside, as the context framework keeps them.
struct Rec {
  int id;
  list_node node;
};

// Follows the forward links only. The prev links and the last pointer are checked indirectly, by
// removing and appending.
std::vector<int> Walk(const list_head& l) {
  std::vector<int> out;
  for (list_node* n = l.first; n != nullptr; n = n->next) out.push_back(static_cast<Rec*>(n->record)->id);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(list_create(&list_, "instcm_evt_list", 0, 0)); }
  void TearDown() override {
    list_destroy(&list_);
    // Armed faults are process-wide, so one left over would fail a call in a later test.
    loop_fault_clear();
  }
  // Zeroed nodes have a null owner, which the list requires before it accepts them. The list keeps
  // node addresses, so the vector must not grow or be copied from once its nodes are linked.
  std::vector<Rec> Recs(int n) {
    std::vector<Rec> v(n);
    for (int i = 0; i < n; ++i) {
      memset(&v[i], 0, sizeof v[i]);
      v[i].id = i;
    }
    return v;
  }
  list_head list_;
};

TEST_F(ListTest, AppendKeepsOrderAndInsertGoesToTheHead) {
  auto r = Recs(4);
  EXPECT_EQ(std::string(list_.name), "instcm_evt_list");
  ASSERT_TRUE(list_.append(&list_, &r[0].node, &r[0]));
  ASSERT_TRUE(list_.append(&list_, &r[1].node, &r[1]));
  ASSERT_TRUE(list_.append(&list_, &r[2].node, &r[2]));
  EXPECT_EQ(Walk(list_), (std::vector<int>{0, 1, 2}));
  // Insert places the record before the current head, so id 3 comes ahead of 0, 1 and 2.
  ASSERT_TRUE(list_.insert(&list_, &r[3].node, &r[3]));
  EXPECT_EQ(Walk(list_), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(tl_queue_size_inline(&list_), 4u);
  EXPECT_FALSE(tl_queue_full_inline(&list_)) << "no maximum: never full";
}

TEST_F(ListTest, RemoveFromEveryPosition) {
  struct Case {
    const char* name;
    std::vector<int> remove;
    std::vector<int> left;
  };
  // Each row starts from 0, 1, 2. The last row takes the tail, then the head, then the single node
  // left, so it also covers the step to an empty list.
  const Case cases[] = {{"head", {0}, {1, 2}}, {"middle", {1}, {0, 2}}, {"tail", {2}, {0, 1}}, {"all", {2, 0, 1}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_head l;
    ASSERT_TRUE(list_create(&l, "t", 0, 0));
    auto r = Recs(3);
    for (Rec& x : r) ASSERT_TRUE(l.append(&l, &x.node, &x));
    for (int i : c.remove) EXPECT_TRUE(l.remove(&l, &r[i].node, &r[i]));
    EXPECT_EQ(Walk(l), c.left);
    EXPECT_EQ(tl_queue_size_inline(&l), c.left.size());
    // Appending again lands at the tail; the last pointer stayed right.
    ASSERT_TRUE(l.append(&l, &r[c.remove[0]].node, &r[c.remove[0]]));
    EXPECT_EQ(Walk(l).back(), c.remove[0]);
    list_destroy(&l);
  }
}

// The owner field decides each result: a linked node is refused by its own list and by others, and
// only the owning list can take it out. After that removal the other list accepts it.
TEST_F(ListTest, NodesBelongToOneListAtATime) {
  list_head other;
  ASSERT_TRUE(list_create(&other, "other", 0, 0));
  auto r = Recs(2);
  ASSERT_TRUE(list_.append(&list_, &r[0].node, &r[0]));
  EXPECT_FALSE(list_.append(&list_, &r[0].node, &r[0]));
  EXPECT_FALSE(other.insert(&other, &r[0].node, &r[0]));
  EXPECT_FALSE(other.remove(&other, &r[0].node, &r[0]));
  // This node was never added, so its owner is null and doesn't match the list.
  EXPECT_FALSE(list_.remove(&list_, &r[1].node, &r[1]));
  EXPECT_EQ(tl_queue_size_inline(&list_), 1u);
  EXPECT_EQ(tl_queue_size_inline(&other), 0u);
  ASSERT_TRUE(list_.remove(&list_, &r[0].node, &r[0]));
  EXPECT_FALSE(list_.remove(&list_, &r[0].node, &r[0]));
  EXPECT_TRUE(other.append(&other, &r[0].node, &r[0]));
  list_destroy(&other);
}

TEST_F(ListTest, MaximumMakesTheListFull) {
  list_head l;
  ASSERT_TRUE(list_create(&l, "instcm_cxt_list", 2, 0));
  auto r = Recs(3);
  EXPECT_TRUE(l.append(&l, &r[0].node, &r[0]));
  EXPECT_FALSE(tl_queue_full_inline(&l));
  EXPECT_TRUE(l.append(&l, &r[1].node, &r[1]));
  EXPECT_TRUE(tl_queue_full_inline(&l));
  // At two of two entries both ways of adding are refused. One removal makes room, and the refused
  // record, left unchanged, can then be inserted.
  EXPECT_FALSE(l.append(&l, &r[2].node, &r[2]));
  EXPECT_FALSE(l.insert(&l, &r[2].node, &r[2]));
  EXPECT_TRUE(l.remove(&l, &r[0].node, &r[0]));
  EXPECT_FALSE(tl_queue_full_inline(&l));
  EXPECT_TRUE(l.insert(&l, &r[2].node, &r[2]));
  list_destroy(&l);
}

// The notification walk: take the next node first, take the current one out,
// and put some back at the head. Every node is visited once, and the ones put
// back stay on the list.
TEST_F(ListTest, NodesPutBackDuringAWalkAreNotVisitedAgain) {
  auto r = Recs(5);
  for (Rec& x : r) ASSERT_TRUE(list_.append(&list_, &x.node, &x));
  std::vector<int> visited;
  for (list_node *n = list_.first, *next; n != nullptr; n = next) {
    // Must be read before the removal, which clears n->next, and before the insert, which points
    // it at the old head.
    next = n->next;
    Rec* rec = static_cast<Rec*>(n->record);
    visited.push_back(rec->id);
    ASSERT_TRUE(list_.remove(&list_, n, rec));
    // Even ids go back to the head, behind the walk. Putting back 0, then 2, then 4 leaves 4, 2,
    // 0.
    if (rec->id % 2 == 0) {
      ASSERT_TRUE(list_.insert(&list_, n, rec));
    }
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Walk(list_), (std::vector<int>{4, 2, 0}));
}

TEST_F(ListTest, DestroyedListRefusesOperations) {
  list_head l;
  ASSERT_TRUE(list_create(&l, nullptr, 0, 0));
  auto r = Recs(1);
  list_destroy(&l);
  // The pointer can still be called after destroy; the call fails because the list is no longer
  // marked live.
  EXPECT_FALSE(l.append(&l, &r[0].node, &r[0]));
  EXPECT_EQ(tl_queue_size_inline(&l), 0u);
  EXPECT_FALSE(list_create(&l, "x", 0, 1)) << "flags must be 0";
  EXPECT_FALSE(list_create(nullptr, "x", 0, 0));
  EXPECT_EQ(tl_queue_size_inline(nullptr), 0u);
  EXPECT_FALSE(tl_queue_full_inline(nullptr));
  // A long name is cut, terminated.
  ASSERT_TRUE(list_create(&l, std::string(100, 'n').c_str(), 0, 0));
  EXPECT_EQ(strlen(l.name), sizeof l.name - 1);
  list_destroy(&l);
}

TEST_F(ListTest, FaultHooksFailTheChosenCall) {
  list_head l;
  // A skip of 1 lets the first create pass, so l is usable and l2 fails.
  loop_fault_arm(LOOP_FAULT_LIST_CREATE, ENOMEM, 1);  // the second create fails
  ASSERT_TRUE(list_create(&l, "instcm_tmpl_list", 0, 0));
  list_head l2;
  EXPECT_FALSE(list_create(&l2, "instcm_evt_list", 0, 0));
  auto r = Recs(2);
  loop_fault_arm(LOOP_FAULT_LIST_APPEND, ENOMEM, 0);
  EXPECT_FALSE(l.append(&l, &r[0].node, &r[0]));
  // The failed append left the node untouched, so the retry below succeeds now that the one-shot
  // fault is spent.
  EXPECT_EQ(r[0].node.owner, nullptr);
  EXPECT_TRUE(l.append(&l, &r[0].node, &r[0]));
  loop_fault_arm(LOOP_FAULT_LIST_INSERT, ENOMEM, 0);
  EXPECT_FALSE(l.insert(&l, &r[1].node, &r[1]));
  EXPECT_TRUE(l.insert(&l, &r[1].node, &r[1]));
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 0}));
  list_destroy(&l);
}

}  // namespace
