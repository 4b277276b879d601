#include "internal/port/loops.h"

namespace varnel::port {

// Every handler one Asio loop hands to another, and every task it starts
// there, is a completion packet posted to that loop's completion port and
// taken from it again. Under Wine each of those is a request to wineserver,
// the one thread that also carries every socket operation of the process:
// a second loop adds no capacity there, and its requests are what made
// fresh devices wait for seconds behind a connect storm or the job pushes
// of thousands of sessions. One loop keeps every session's handlers on the
// thread that accepted it.
bool SessionsHaveTheirOwnLoop() { return false; }

}  // namespace varnel::port
