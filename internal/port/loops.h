// How the event loops serve the devices' sessions: whether the sessions get
// a loop and a thread of their own beside the job server's, and what the job
// server's loop runs its handlers through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace varnel::port {

// True when most sessions run on a second loop of their own, so that a burst
// of devices is set up by two processors; false when every session runs on
// the job server's loop.
bool SessionsHaveTheirOwnLoop();

// The executor that the job server's tasks, and the sessions on its loop,
// run through: the loop's own, or a strand over it. A strand runs all the
// handlers that are ready when it gets its turn, so that the resumptions
// posted while it runs cost the loop one turn together rather than one each.
boost::asio::any_io_executor HomeExecutor(boost::asio::io_context& loop);

}  // namespace varnel::port
