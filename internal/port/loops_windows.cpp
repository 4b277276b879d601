#include <boost/asio/strand.hpp>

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

// Each handler posted to the loop itself is a completion packet: under Wine
// two requests to wineserver, to post it and to take it. On the strand, the
// resumptions posted while a handler runs (the route's hand-offs waking the
// forwarding task, the dispatcher, the hand-off task, the worker and the
// notifier, and the tasks started on the way) wait in the strand's own queue
// and run together in its next turn, which costs one packet; behind a
// connect storm that turn holds those of many connections. The handlers
// still run one after the other on the loop's one thread, each after the one
// that posted it has returned.
boost::asio::any_io_executor HomeExecutor(boost::asio::io_context& loop) {
  return boost::asio::make_strand(loop);
}

}  // namespace varnel::port
