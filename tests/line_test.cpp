// The two halves of a device connection: what the writer sends when the
// kernel takes only part of it, the error it keeps, how the reader cuts what
// arrives into lines, and the reader's buffer growing for long lines and
// shrinking back when the device is quiet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/handler/line_reader.h"
#include "internal/handler/line_writer.h"

namespace varnel::handler {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback sockets: the writer writes on `server`, the
// reader reads there what `client` sends.
class LineTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};

  void SetUp() override {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  // The next line of `r`, or what went wrong.
  std::string Next(LineReader& r) {
    // Shared with the read, which may outlive this call when no line comes.
    auto result = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(
        io,
        [&r]() -> asio::awaitable<std::string> {
          std::string_view line;
          Status st = co_await r.ReadLine(line);
          co_return st.ok() ? std::string(line) : "error: " + st.message();
        },
        [result](std::exception_ptr, std::string line) { *result = std::move(line); });
    io.restart();
    io.run_for(5s);
    return result->value_or("no line");
  }
};

TEST_F(LineTest, KeepsItsFirstErrorAndFailsEveryLaterWriteAtOnce) {
  server.shutdown(asio::ip::tcp::socket::shutdown_send);
  LineWriter writer(server);
  auto first = asio::co_spawn(io, writer.Write("one\n"), asio::use_future);
  io.run();
  Status failed = first.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(writer.error(), failed);
  io.restart();
  auto second = asio::co_spawn(io, writer.Write("two\n"), asio::use_future);
  io.run();
  EXPECT_EQ(second.get(), failed);
}

// A peer that stops reading fills the kernel's buffers: the message that no
// longer fits at once is finished by Write, and the peer gets every byte
// in order once it reads again.
TEST_F(LineTest, MessageTheKernelCannotTakeAtOnceIsFinishedWhole) {
  LineWriter writer(server);
  std::string expected;
  bool waited = false;
  for (int i = 0; i < 100000 && !waited; ++i) {
    std::string message = "message " + std::to_string(i) + std::string(1000, 'x') + "\n";
    expected += message;
    auto write = asio::co_spawn(io, writer.Write(message), asio::use_future);
    io.restart();
    io.poll();
    if (write.wait_for(0s) == std::future_status::ready) {
      ASSERT_TRUE(write.get().ok());
      continue;
    }
    waited = true;
    std::thread loop([this] { io.run(); });
    std::string received(expected.size(), '\0');
    asio::read(client, asio::buffer(received));
    loop.join();
    EXPECT_TRUE(write.get().ok());
    EXPECT_EQ(received, expected);
  }
  EXPECT_TRUE(waited) << "the kernel never refused a message";
}

// What a read brings beyond the line handed out (the next lines, the start of
// one) must be kept by its own reader, whatever other readers read meanwhile.
TEST_F(LineTest, EachReaderKeepsWhatItsReadBroughtBeyondTheLine) {
  asio::ip::tcp::socket otherClient{io};
  otherClient.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket otherServer = acceptor.accept();
  LineReader reader(server), other(otherServer);
  auto next = [this](LineReader& r) { return Next(r); };
  asio::write(client, asio::buffer(std::string_view("a1\na2\r\npart")));
  asio::write(otherClient, asio::buffer(std::string_view("b1\n")));
  EXPECT_EQ(next(reader), "a1\n");
  EXPECT_EQ(next(other), "b1\n");
  EXPECT_EQ(next(reader), "a2\r\n");
  asio::write(otherClient, asio::buffer(std::string_view("b2 is longer than the rest\n")));
  EXPECT_EQ(next(other), "b2 is longer than the rest\n");
  asio::write(client, asio::buffer(std::string_view("ial\nthen\n")));
  EXPECT_EQ(next(reader), "partial\n");
  EXPECT_EQ(next(reader), "then\n");
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(next(reader), "error: End of file");
}

// A read that fills a reader's small buffer goes on into a larger one.
// Lines that end just before, at or just after that edge, a line longer than
// the small buffer behind them, and the rest, must come whole and in order,
// while another reader reads long lines in between.
TEST_F(LineTest, LinesAcrossTheOwnBufferEdgeComeWholeAndInOrder) {
  asio::ip::tcp::socket otherClient{io};
  otherClient.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket otherServer = acceptor.accept();
  LineReader other(otherServer);
  const std::string otherLine = std::string(kWaitBufferBytes + 100, 'o') + "\n";
  // What follows the first line is then just more than the small buffer
  // holds, or far more.
  for (std::size_t longLine : {kWaitBufferBytes - 2, 2 * kWaitBufferBytes}) {
    for (int shift : {-2, -1, 0, 1, 2}) {
      asio::ip::tcp::socket device{io};
      device.connect(acceptor.local_endpoint());
      asio::ip::tcp::socket served = acceptor.accept();
      LineReader reader(served);
      const std::vector<std::string> lines = {std::string(kWaitBufferBytes + shift - 1, 'a') + "\n",
                                              "b\n", std::string(longLine, 'c') + "\r\n", "d\n"};
      std::string all;
      for (const auto& line : lines) all += line;
      asio::write(device, asio::buffer(all));
      for (const auto& line : lines) {
        EXPECT_EQ(Next(reader), line) << "shift " << shift << ", long line " << longLine;
        asio::write(otherClient, asio::buffer(otherLine));
        EXPECT_EQ(Next(other), otherLine);
      }
    }
  }
}

// A line handed out stays as it was until its reader's next read, however
// much other readers read meanwhile (a session may log it after sending).
TEST_F(LineTest, LineStaysValidUntilItsReadersNextRead) {
  asio::ip::tcp::socket otherClient{io};
  otherClient.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket otherServer = acceptor.accept();
  LineReader reader(server), other(otherServer);
  for (std::size_t size : {std::size_t{10}, kWaitBufferBytes + 50, 3 * kWaitBufferBytes}) {
    const std::string mine = std::string(size, 'm') + "\n";
    const std::string theirs = std::string(size + 7, 't') + "\n";
    asio::write(client, asio::buffer(mine + "next\n"));
    asio::write(otherClient, asio::buffer(theirs + theirs));
    std::string_view line;
    auto read = [this](LineReader& r, std::string_view& into) {
      auto done = asio::co_spawn(io, r.ReadLine(into), asio::use_future);
      io.restart();
      io.run_for(5s);
      return done.wait_for(0s) == std::future_status::ready && done.get().ok();
    };
    ASSERT_TRUE(read(reader, line));
    std::string_view seen;
    ASSERT_TRUE(read(other, seen));
    ASSERT_TRUE(read(other, seen));
    EXPECT_EQ(seen, theirs);
    EXPECT_EQ(line, mine) << "line of " << size << " bytes";
    ASSERT_TRUE(read(reader, line));
    EXPECT_EQ(line, "next\n");
  }
}

// A long line grows the buffer as far as it needs; once the device has sent
// all it had, the reader waits with the small buffer again, and the line
// after is read whole.
TEST_F(LineTest, BufferGrowsForALongLineAndShrinksBackWhenTheDeviceIsQuiet) {
  LineReader reader(server);
  EXPECT_EQ(reader.capacity(), kWaitBufferBytes);
  const std::string longLine = std::string(5 * kReadBufferBytes, 'l') + "\n";
  asio::write(client, asio::buffer(longLine + "x"));
  EXPECT_EQ(Next(reader), longLine);
  EXPECT_GT(reader.capacity(), longLine.size());
  asio::write(client, asio::buffer(std::string_view("yz\n")));
  EXPECT_EQ(Next(reader), "xyz\n");
  EXPECT_EQ(reader.capacity(), kWaitBufferBytes);
}

}  // namespace
}  // namespace varnel::handler
