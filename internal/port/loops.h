// How many event loops serve the devices' sessions: whether the sessions get
// a loop and a thread of their own beside the job server's.
#pragma once

namespace varnel::port {

// True when half the sessions run on a loop of their own, so that a burst of
// devices is set up by two processors; false when every session runs on the
// job server's loop.
bool SessionsHaveTheirOwnLoop();

}  // namespace varnel::port
