/* Card-class matching: which receivers a multicast control message of a card
 * class reaches. One rule for both ends, so the receivers the lead expects to
 * acknowledge a message are exactly the receivers that accept it. */
#ifndef PKGDIST_CARD_CLASS_H
#define PKGDIST_CARD_CLASS_H
#include <stdint.h>

#include "instcomm_pkgdist.h"

#ifdef __cplusplus
namespace pkgdist {

// True when a receiver of card class `own` takes a message addressed to class
// `requested`. A receiver always takes its own class; 3 and 7 to 10 reach every
// receiver; 6 reaches classes 1 and 5, 12 classes 1 and 11; 4 reaches exactly the
// receivers named in the message's node list (`in_dest_list`). A class outside
// 1 to 13 reaches every receiver (the lead never sends one).
bool CardClassMatch(uint32_t requested, uint32_t own, bool in_dest_list);

}  // namespace pkgdist
#endif
#endif
