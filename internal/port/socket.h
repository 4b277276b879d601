// Socket behaviour in which the platforms differ: how a listening socket
// keeps its port to itself, which event loop an accepted connection joins,
// which accept errors mean the process has run short, and writing without
// waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace varnel::port {

// Sets what an open, not yet bound listening socket needs so that it can be
// bound again at once after a restart, while no other program can take its
// port or its connections: SO_REUSEADDR on POSIX (which lets the port be
// reused only past TIME_WAIT), SO_EXCLUSIVEADDRUSE on Windows (where
// SO_REUSEADDR would let another program share the port).
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// The event loop a connection accepted on the loop `listener` belongs to,
// for a session that runs on `sessions`. On POSIX it is `sessions`, so the
// session's reads and writes complete on the loop that runs it, with no hop
// through the listener's. On Windows it is `listener`: there a socket
// accepted through one I/O completion port and bound to another corrupted
// the heap (under Wine), so the session calls on it from its own loop and
// the completions come back through the listener's.
boost::asio::any_io_executor ConnectionLoop(const boost::asio::any_io_executor& listener,
                                            const boost::asio::any_io_executor& sessions);

// True when an accept failed because the process or the system is short of
// descriptors, socket buffers or memory: a failure that lasts, which the
// accept loop waits out instead of retrying at once.
bool IsResourceShortage(const boost::system::error_code& ec);

// Writes what the kernel takes at once from `parts` on a non-blocking
// socket, in one call; returns the bytes written. A socket that takes
// nothing now gives 0 and no error; `ec` is set only by a real failure.
std::size_t WriteNow(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> parts,
                     boost::system::error_code& ec);

}  // namespace varnel::port
