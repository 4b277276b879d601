// Giving freed memory back to the system. The program calls this after many
// sessions have ended at once (a farm switching pools, a network outage), so
// that its resident size falls back instead of staying at its peak.
#pragma once

namespace varnel::port {

// Returns the allocator's unused pages to the system at once. Cheap enough
// for occasional calls; it walks the allocator's free memory.
void ReleaseFreeMemory();

}  // namespace varnel::port
