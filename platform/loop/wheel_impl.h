// Detach entry points for the channel and tree destructors, which must detach
// even while a test has armed a detach fault.
#pragma once

#include "platform/wheel.h"

namespace platform::loop {

int DetachTubo(wheel* loop, tubo_handle* chan);
int DetachTree(wheel* loop, mgd_timer_tree* tree);

}  // namespace platform::loop
