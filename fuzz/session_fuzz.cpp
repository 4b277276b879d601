// A whole miner session fed arbitrary bytes: each input is what one device
// sends over a real loopback connection, after which the device stops
// sending and reads until the session closes. The session's period is very
// short, so its jobs are pushed while the input is still being answered.
//
// Everything the session writes must be its own text, whole, one per line:
// the job notify, or the answers (handler::AnswerTo) of the lines that
// decode, in the order of those lines, each one valid JSON that carries its
// request's id back, whatever id the device gave. Lines without a line feed
// at the end are dropped, a line past the length bound ends the session, and
// so does a first byte that opens a TLS handshake. The coin is chosen by the
// input's length; the session itself is the same for every coin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/handler/coins.h"
#include "internal/handler/line_reader.h"
#include "internal/handler/session.h"
#include "internal/wire/request.h"

namespace {

namespace asio = boost::asio;
namespace handler = varnel::handler;
using asio::ip::tcp;

constexpr int64_t kClock = 1562655005;

struct Coin {
  const handler::Profile* profile;
  varnel::server::HandleMaker maker;
  std::string notify;
};

struct Harness {
  Harness() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    varnel::SetLogSink([](std::string_view) {});
    for (const handler::Coin& coin : handler::kCoins) {
      const handler::Profile* p = &coin.profile();
      handler::SessionClock clock{std::chrono::microseconds(200), [] { return kClock; }};
      coins.push_back({p, handler::MakeHandleMaker(*p, clock),
                       p->notifyBeforeNtime + handler::NtimeText(kClock, p->ntime) +
                           p->notifyAfterNtime + "\n"});
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<Coin> coins;
};

Harness& Get() {
  static Harness* harness = new Harness;
  return *harness;
}

// One reply the session should send: its text, and the id it must carry
// back (null for a follow-up that carries none).
struct Reply {
  std::string text;
  std::string id;
};

// What the session answers to `input`, notifies left out: the answer of
// each line that decodes, as the profile gives it.
std::vector<Reply> Expected(const handler::Profile& coin, std::string_view input) {
  std::vector<Reply> out;
  // A connection that opens as a TLS handshake is closed unanswered.
  if (input.starts_with('\x16')) return out;
  for (size_t feed; (feed = input.find('\n')) != std::string_view::npos;) {
    std::string_view line = input.substr(0, feed + 1);
    input.remove_prefix(feed + 1);
    if (line.size() > handler::kMaxLineBytes) break;
    varnel::wire::Request request;
    if (!varnel::wire::DecodeRequest(line, request).ok()) continue;
    const std::string id = varnel::wire::IDJson(request);
    const std::string answer = handler::AnswerTo(coin, request);
    std::string_view lines = answer;
    for (size_t end; (end = lines.find('\n')) != std::string_view::npos;) {
      out.push_back({std::string(lines.substr(0, end + 1)), id});
      lines.remove_prefix(end + 1);
    }
  }
  // Bytes after the last line feed, or after a line past the bound, are not
  // answered; a long tail without a line feed ends the session all the same.
  return out;
}

asio::awaitable<void> RunSession(std::unique_ptr<varnel::server::Handler> session, bool& ended) {
  varnel::Status result = co_await session->Do();
  (void)result;
  session.reset();
  ended = true;
}

asio::awaitable<void> Send(tcp::socket& device, std::string_view input) {
  boost::system::error_code ec;
  co_await asio::async_write(device, asio::buffer(input.data(), input.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  device.shutdown(tcp::socket::shutdown_send, ec);  // the session reads its end
}

asio::awaitable<void> Receive(tcp::socket& device, std::string& output) {
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await device.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, ec));
    output.append(buffer, n);
    if (ec) co_return;
  }
}

// Connects the device and accepts its connection. libFuzzer's timer signals
// may interrupt either blocking call: an interrupted connect goes on in the
// kernel and is waited out, an interrupted accept is made again.
tcp::socket ConnectDevice(tcp::socket& device, tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  device.connect(acceptor.local_endpoint(), ec);
  while (ec == asio::error::interrupted) device.wait(tcp::socket::wait_write, ec);
  if (ec) throw boost::system::system_error(ec, "connect");
  for (;;) {
    tcp::socket conn = acceptor.accept(ec);
    if (ec != asio::error::interrupted) {
      if (ec) throw boost::system::system_error(ec, "accept");
      return conn;
    }
  }
}

[[noreturn]] void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", what, line.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = Get();
  const Coin& coin = h.coins[size % h.coins.size()];
  std::string_view input(reinterpret_cast<const char*>(data), size);

  tcp::socket device(h.io);
  tcp::socket conn = ConnectDevice(device, h.acceptor);
  std::string output;
  bool ended = false;
  asio::co_spawn(h.io, RunSession(coin.maker(std::move(conn)), ended), asio::detached);
  asio::co_spawn(h.io, Send(device, input), asio::detached);
  asio::co_spawn(h.io, Receive(device, output), asio::detached);
  h.io.restart();
  h.io.run();  // returns once the session, its notifier and the device are done
  // Or once nothing is left to wake a task that still waits: a hang.
  if (!ended) Fail("the session never ended", std::string(input.substr(0, 200)));

  std::vector<Reply> expected = Expected(*coin.profile, input);
  size_t answered = 0;
  std::string_view rest = output;
  for (size_t feed; (feed = rest.find('\n')) != std::string_view::npos;) {
    std::string line(rest.substr(0, feed + 1));
    rest.remove_prefix(feed + 1);
    if (line == coin.notify) continue;
    if (answered == expected.size() || line != expected[answered].text) {
      Fail("a line the session should not have sent", line);
    }
    // Whatever the device sent, each reply is one valid JSON object that
    // carries the request's id back (or null, for the ZEC target).
    boost::system::error_code ec;
    boost::json::value reply = boost::json::parse(line, ec);
    if (ec || !reply.is_object()) Fail("a reply is not valid JSON", line);
    const boost::json::value* id = reply.get_object().if_contains("id");
    if (id == nullptr) Fail("a reply without an id", line);
    if (!id->is_null() && *id != boost::json::parse(expected[answered].id)) {
      Fail("a reply with another id than its request's", line);
    }
    ++answered;
  }
  if (!rest.empty()) Fail("a message cut short", std::string(rest));
  if (answered != expected.size()) Fail("a reply is missing", expected[answered].text);
  return 0;
}
