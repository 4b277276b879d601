#include "pkg/server/intake.h"

#include <boost/asio/post.hpp>

namespace varnel::server {

asio::awaitable<void> Intake::Admit() {
  if (waiting_ == 0 && begun_ < kSessionsPerTurn) {
    ++begun_;
    CallNextTurn();
    co_return;
  }
  ++waiting_;
  co_await turns_.Take();
}

void Intake::CallNextTurn() {
  if (called_) return;
  called_ = true;
  asio::post(loop_, [this] { NextTurn(); });
}

void Intake::NextTurn() {
  called_ = false;
  begun_ = 0;
  while (waiting_ > 0 && begun_ < kSessionsPerTurn) {
    // Counted before the hand-off: the session begins inside TryPut and
    // runs until it first waits.
    --waiting_;
    ++begun_;
    Signal turn;
    turns_.TryPut(turn);
  }
  // A turn that began sessions ends with the next call, which starts the
  // count afresh.
  if (begun_ > 0) CallNextTurn();
}

}  // namespace varnel::server
