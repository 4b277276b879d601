#include <winsock2.h>

#include "internal/port/socket.h"

namespace varnel::port {
namespace {

// SO_EXCLUSIVEADDRUSE as an Asio socket option: no other socket may bind the
// port while this one holds it, whatever options that other socket sets.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_ = 1;
};

}  // namespace

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Never SO_REUSEADDR here: on Windows it lets a second program bind the
  // same port and take connections meant for this one. The price: right
  // after a restart the port may be refused while connections the previous
  // run accepted are still winding down.
  acceptor.set_option(ExclusiveAddressUse(), ec);
}

bool IsResourceShortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case WSAEMFILE:   // the process's sockets are used up
    case WSAENOBUFS:  // no buffer space or socket of the system left
    // What an accept's completion may carry instead when the system is
    // short of memory.
    case ERROR_NOT_ENOUGH_MEMORY:  // also WSA_NOT_ENOUGH_MEMORY
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

}  // namespace varnel::port
