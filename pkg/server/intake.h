// Intake: lets the sessions handed to one event loop begin a few at a time,
// so that between them the loop goes on answering the devices it already
// serves. A burst of connections hands sessions to a loop faster than the
// loop can begin them; begun in the order they came, all at once, hundreds of
// beginnings would stand in the loop's queue ahead of every reply due to a
// device already served. With an intake, each turn of the loop begins at most
// kSessionsPerTurn of them, in the order they came, and the next turn comes
// only after everything that was ready when it was called for, replies
// included. Admission to a worker is not its business: a session reaches its
// intake with its worker already given.
//
// Used on its loop only. The EventLoops that own the loop own its intake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/server/queue.h"

namespace varnel::server {

// Sessions that may begin in one turn of a loop: at a few tens of
// microseconds each, well under a millisecond; as many as one listener
// accepts in one batch.
inline constexpr int kSessionsPerTurn = 16;

class Intake {
 public:
  explicit Intake(asio::any_io_executor loop) : loop_(std::move(loop)) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Returns, on the loop, when the calling session may begin: at once while
  // this turn has room and nobody waits, else in a later turn, after every
  // session that came before it.
  asio::awaitable<void> Admit();

 private:
  // Calls for the next turn, once, behind whatever the loop has ready.
  void CallNextTurn();
  // Begins a new turn: lets the longest-waiting sessions begin, up to the
  // turn's room.
  void NextTurn();

  asio::any_io_executor loop_;
  Queue<Signal> turns_{0};  // the waiting sessions, longest-waiting first
  int waiting_ = 0;         // sessions waiting in turns_
  int begun_ = 0;           // sessions begun in this turn
  bool called_ = false;     // the next turn is called for
};

// A loop that serves sessions, with the intake of the sessions that another
// loop hands to it (none for the job server's own loop, whose sessions begin
// within its accept batches, which bound them already).
struct SessionLoop {
  asio::any_io_executor executor;
  Intake* intake = nullptr;
};

}  // namespace varnel::server
