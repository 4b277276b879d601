#include <cerrno>

#include "internal/port/socket.h"

namespace varnel::port {

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool IsResourceShortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::size_t WriteNow(boost::asio::ip::tcp::socket& socket,
                     std::span<const boost::asio::const_buffer> parts,
                     boost::system::error_code& ec) {
  // One sendmsg(2) with the parts gathered.
  std::size_t written = socket.write_some(parts, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : written;
}

}  // namespace varnel::port
