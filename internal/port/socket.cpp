// The part of socket.h that is the same on every platform: Asio's own
// non-blocking write (one sendmsg(2) on POSIX, one WSASend on Windows, with
// the parts gathered).
#include "internal/port/socket.h"

namespace varnel::port {

std::size_t WriteNow(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> parts,
                     boost::system::error_code& ec) {
  std::size_t written = socket.write_some(parts, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : written;
}

}  // namespace varnel::port
