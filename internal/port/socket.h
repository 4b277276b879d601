// Socket behaviour in which the platforms differ: how a listening socket
// keeps its port to itself, which accept errors mean the process has run
// short, and writing without waiting.
#pragma once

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

// True when an accept failed because the process or the system is short of
// descriptors, socket buffers or memory: a failure that lasts, which the
// accept task waits out instead of retrying at once.
bool IsResourceShortage(const boost::system::error_code& ec);

// Writes what the kernel takes at once from `parts` on a non-blocking
// socket, in one call; returns the bytes written. A socket that takes
// nothing now gives 0 and no error; `ec` is set only by a real failure.
std::size_t WriteNow(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> parts,
                     boost::system::error_code& ec);

}  // namespace varnel::port
