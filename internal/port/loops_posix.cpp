#include "internal/port/loops.h"

namespace varnel::port {

// Handing a session to the other loop costs a write to that loop's eventfd
// and back: a few microseconds, well paid for by a second processor.
bool SessionsHaveTheirOwnLoop() { return true; }

}  // namespace varnel::port
