#include "internal/port/loops.h"

namespace varnel::port {

// Handing a session to the other loop costs a write to that loop's eventfd
// and back: a few microseconds, well paid for by a second processor.
bool SessionsHaveTheirOwnLoop() { return true; }

// Asio's scheduler runs the handlers posted to a loop from a queue of its
// own, without a system call each.
boost::asio::any_io_executor HomeExecutor(boost::asio::io_context& loop) {
  return loop.get_executor();
}

}  // namespace varnel::port
