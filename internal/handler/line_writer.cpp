#include "internal/handler/line_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/port/socket.h"

namespace varnel::handler {

LineWriter::LineWriter(asio::ip::tcp::socket& socket) : socket_(socket) {
  // Writes go out straight away and wait only for what the kernel does not
  // take at once.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

asio::awaitable<Status> LineWriter::Write(std::string_view lines) {
  if (!error_.ok()) co_return error_;
  boost::system::error_code ec;
  const asio::const_buffer all = asio::buffer(lines);
  std::size_t written = port::WriteNow(socket_, {&all, 1}, ec);
  if (!ec && written < lines.size()) {
    co_await asio::async_write(socket_, asio::buffer(lines.substr(written)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) error_ = Status::Error("write: " + ec.message());
  co_return error_;
}

}  // namespace varnel::handler
