/*
 * Switches on the requested class alone; list membership matters only for the node-list class, and
 * the receiver's own class is ignored there and in the default.
 */
#include "pkgdist_card_class.h"

namespace pkgdist {

bool CardClassMatch(uint32_t requested, uint32_t own, bool in_dest_list) {
  switch (requested) {
    case PKGDIST_CARD_CLASS_NODE_LIST:
      return in_dest_list;
    case 6:
      return own == 6 || own == 1 || own == 5;
    case 12:
      return own == 12 || own == 1 || own == 11;
    case 1:
    case 2:
    case 5:
    case 11:
    case 13:
      return own == requested;
    default:  // 3, 7 to 10 and anything outside the set
      return true;
  }
}

}  // namespace pkgdist
