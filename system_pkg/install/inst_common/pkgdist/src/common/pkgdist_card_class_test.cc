#include "pkgdist_card_class.h"

#include <gtest/gtest.h>

namespace pkgdist {
namespace {

// Full matrix of requested class x own class, written out from the rule so a
// change to either side shows here.
TEST(CardClassMatch, MatrixOfRequestedAgainstOwnClass) {
  for (uint32_t req = 0; req <= 15; ++req) {
    for (uint32_t own = 1; own <= 13; ++own) {
      bool want;
      if (req == 4) {
        want = false;  // only the node list decides
      } else if (req == 3 || (req >= 7 && req <= 10) || req == 0 || req > 13) {
        want = true;
      } else if (req == 6) {
        want = own == 1 || own == 5 || own == 6;
      } else if (req == 12) {
        want = own == 1 || own == 11 || own == 12;
      } else {
        want = own == req;
      }
      EXPECT_EQ(CardClassMatch(req, own, false), want) << "requested " << req << " own " << own;
    }
  }
}

TEST(CardClassMatch, NodeListDependsOnlyOnMembership) {
  for (uint32_t own = 1; own <= 13; ++own) {
    EXPECT_TRUE(CardClassMatch(4, own, true));
    EXPECT_FALSE(CardClassMatch(4, own, false));
  }
  // Membership does not widen any other class.
  EXPECT_FALSE(CardClassMatch(2, 1, true));
}

}  // namespace
}  // namespace pkgdist
