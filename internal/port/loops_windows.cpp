#include "internal/port/loops.h"

namespace varnel::port {

// Every handler one Asio loop hands to another, and every task it starts,
// is a completion packet posted to and taken from that loop's completion
// port; a session on the other loop costs three such round trips more than
// one on the accepting loop. Under Wine each one is a request to wineserver,
// the one thread that also carries every socket operation of the process, so
// a second loop adds no capacity there and the extra requests slowed the
// set-up of every session in a connect storm by half.
bool SessionsHaveTheirOwnLoop() { return false; }

}  // namespace varnel::port
