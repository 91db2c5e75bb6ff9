/*
 * Exercises the table through its C functions, with elements on the stack because the table never
 * frees them. The cases cover order and bookkeeping, lookups, id wrapping and the static
 * initializer. Each test builds its own head, so none depends on another.
 */
#include "pkgdist_db.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Repeats the link-then-key layout of pkgdist_db_elem, which the table code casts to.
struct Elem {
  Elem *next;
  uint32_t key;
};

// Walks the links from first, so a broken chain shows up even when count is right.
std::vector<uint32_t> Keys(pkgdist_db &db) {
  std::vector<uint32_t> out;
  for (void *e = pkgdist_db_next(&db, nullptr); e != nullptr; e = pkgdist_db_next(&db, e)) {
    out.push_back(static_cast<Elem *>(e)->key);
  }
  return out;
}

uint8_t KeyAbove(const void *e, const void *key) {
  return static_cast<const Elem *>(e)->key > *static_cast<const uint32_t *>(key);
}

// Takes elements from the end, the front and finally down to none, the cases where first or last
// has to move.
TEST(PkgdistDb, AppendRemoveKeepFirstLastAndCount) {
  pkgdist_db db = PKGDIST_DB_INITIALIZER;
  Elem a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, stranger{nullptr, 9};
  pkgdist_db_append(&db, &a);
  pkgdist_db_append(&db, &b);
  pkgdist_db_append(&db, &c);
  EXPECT_EQ(Keys(db), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(db.count, 3u);

  pkgdist_db_remove(&db, &stranger);  // not in the table: nothing changes
  EXPECT_EQ(db.count, 3u);

  pkgdist_db_remove(&db, &c);  // the last one: last moves back
  EXPECT_EQ(db.last, &b);
  // Appending after the tail was removed shows that last points to a live element: a stale one
  // would lose c from the walk.
  pkgdist_db_append(&db, &c);
  EXPECT_EQ(Keys(db), (std::vector<uint32_t>{1, 2, 3}));

  pkgdist_db_remove(&db, &a);  // the first one
  EXPECT_EQ(db.first, &b);
  pkgdist_db_remove(&db, &b);
  pkgdist_db_remove(&db, &c);
  EXPECT_EQ(db.first, nullptr);
  EXPECT_EQ(db.last, nullptr);
  EXPECT_EQ(db.count, 0u);
  pkgdist_db_append(&db, &a);  // an emptied table takes new elements
  EXPECT_EQ(Keys(db), (std::vector<uint32_t>{1}));
}

// Keys 5, 7, 5 make order matter: id 5 must give a, not c. Above 6 only b matches, and above 7
// nothing does.
TEST(PkgdistDb, FindByIdAndPredicateReturnTheFirstInTableOrder) {
  pkgdist_db db = PKGDIST_DB_INITIALIZER;
  Elem a{nullptr, 5}, b{nullptr, 7}, c{nullptr, 5};
  pkgdist_db_append(&db, &a);
  pkgdist_db_append(&db, &b);
  pkgdist_db_append(&db, &c);
  EXPECT_EQ(pkgdist_db_find_id(&db, 5), &a);
  EXPECT_EQ(pkgdist_db_find_id(&db, 6), nullptr);
  const uint32_t six = 6;
  EXPECT_EQ(pkgdist_db_find(&db, KeyAbove, &six), &b);
  const uint32_t seven = 7;
  EXPECT_EQ(pkgdist_db_find(&db, KeyAbove, &seven), nullptr);
}

TEST(PkgdistDb, IdsStartAtTenAndSkipTheFixedOnesWhenWrapping) {
  pkgdist_db db = PKGDIST_DB_INITIALIZER;
  EXPECT_EQ(pkgdist_db_next_id(&db), 10u);
  EXPECT_EQ(pkgdist_db_next_id(&db), 11u);
  // Set by hand to reach the wrap in three calls.
  db.next_id = 0xFFFFFFFEu;
  EXPECT_EQ(pkgdist_db_next_id(&db), 0xFFFFFFFEu);
  EXPECT_EQ(pkgdist_db_next_id(&db), 0xFFFFFFFFu);
  EXPECT_EQ(pkgdist_db_next_id(&db), 10u);  // 0 to 9 are never handed out
}

TEST(PkgdistDb, HeadIsSixtyFourBytesWithIdsFromTen) {
  EXPECT_EQ(sizeof(pkgdist_db), 64u);
  pkgdist_db db = PKGDIST_DB_INITIALIZER;
  EXPECT_EQ(db.next_id, 10u);
  pkgdist::DbLock lock(db, "test");  // the static initializer gives a usable mutex
  // Released and retaken by hand, so the destructor has a held mutex to release at the end.
  lock.Unlock();
  lock.Lock();
}

}  // namespace
