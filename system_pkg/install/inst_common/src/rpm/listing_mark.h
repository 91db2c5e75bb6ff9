// The mark that every listing of rpm's headers carries in its separators
// (rpmcmd/listing_marks.h): drawn afresh for each listing, after every header
// it lists was written, so no header can hold it.
#ifndef INST_RPM_LISTING_MARK_H
#define INST_RPM_LISTING_MARK_H

#include <string>

namespace inst::rpm {

// 32 hex digits of 128 bits that whoever wrote a header cannot know. Never
// waits and never fails: early in a card's boot, where installs and
// activations run, the kernel's random pool may not be ready, and a wait for
// it has no bound on some kernels. So it takes the pool if ready, else the
// kernel's bytes that do not wait for it (GRND_INSECURE, /dev/urandom), else
// the bytes the kernel gave this process at its start mixed through SHA-256
// with a count of draws, the pid and the clocks.
std::string DrawListingMark();

}  // namespace inst::rpm

#endif
