/*
 * Turns on address reuse for the listener and picks out lasting accept failures by errno.
 */
#include <cerrno>

#include "internal/port/socket.h"

namespace varnel::port {

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool IsResourceShortage(const boost::system::error_code& ec) {
  // Another category may use the same numbers for unrelated errors, so only system codes are
  // compared with errno values.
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

}  // namespace varnel::port
