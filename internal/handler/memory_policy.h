// The process's memory policy: when a large share of the devices has gone at
// once (a farm switching pools, a network outage), the memory their sessions
// used goes back to the system instead of staying at the peak. The session
// reports each start and end here; after a departure of at least
// kTrimAfterSessionsEnded sessions that leaves at most half the peak, and
// again when the last session ends, the allocator hands back its free pages
// (port::ReleaseFreeMemory). The allocator would return them by itself only
// while the program allocates, and an emptied server hardly does.
//
// Safe from any thread.
#pragma once

namespace varnel::handler {

// Sessions that must have ended since the peak, and at most half the peak
// left, before memory is returned; and the sessions that must have ended
// since the last return when the last one ends.
inline constexpr int kTrimAfterSessionsEnded = 1024;
inline constexpr int kTrimWhenAllGone = 128;

void SessionStarted();
void SessionEnded();

}  // namespace varnel::handler
