#include "internal/handler/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <optional>

#include "internal/base/log.h"
#include "internal/handler/line_reader.h"
#include "internal/handler/line_writer.h"
#include "internal/handler/memory_policy.h"
#include "internal/handler/send_lock.h"
#include "internal/wire/request.h"
#include "pkg/server/queue.h"

namespace varnel::handler {
namespace {

using asio::ip::tcp;
using server::Queue;
using server::Signal;

// What a session's Do and its notifier task share: the connection, its two
// halves, the stop signal and the lock for sending. It lives as long as the
// longer of the two tasks.
struct sharedState {
  sharedState(const Profile& p, SessionClock c, tcp::socket conn)
      : profile(p), clock(std::move(c)), Conn(std::move(conn)) {}

  // Writes whole messages, each with its line feed, under the session's lock.
  // When nobody else is sending and the kernel takes them at once, nothing
  // here waits.
  asio::awaitable<Status> send(std::string_view lines) {
    co_await lock.Lock();
    Status result;
    if (!writer->error().ok()) {
      result = writer->error();
      Log(result.message());
    } else {
      result = co_await writer->Write(lines);
    }
    lock.Unlock();
    co_return result;
  }

  const Profile& profile;
  SessionClock clock;
  std::chrono::steady_clock::time_point began;  // when Do began
  tcp::socket Conn;
  // Made in place when Do begins, within this object's own allocation.
  std::optional<Queue<Signal>> quit;
  std::optional<LineWriter> writer;
  std::optional<LineReader> reader;
  SendLock lock;
};

// Pushes the canned job every period until the session ends or a send fails.
// The first job is due a period after Do began (the task itself may start a
// little later), each further one a period after the previous send completed.
asio::awaitable<void> notifier(std::shared_ptr<sharedState> shared) {
  auto due = NotifyDeadline(shared->began, shared->clock.period);
  for (;;) {
    auto stopped = co_await server::TakeUntil(*shared->quit, due);
    if (stopped) {
      Log("handler close");
      co_return;
    }
    std::string message = shared->profile.notifyBeforeNtime;
    message.append(NtimeText(shared->clock.now(), shared->profile.ntime))
        .append(shared->profile.notifyAfterNtime)
        .push_back('\n');
    Status sent = co_await shared->send(message);
    if (!sent.ok()) {
      Log(sent.message());
      shared->quit->Close();  // the session's stop signal now returns at once
      co_return;
    }
    Log("tick send notify");
    due = NotifyDeadline(std::chrono::steady_clock::now(), shared->clock.period);
  }
}

class handle final : public server::Handler {
 public:
  handle(const Profile& profile, SessionClock clock, tcp::socket conn)
      : shared_(std::make_shared<sharedState>(profile, std::move(clock), std::move(conn))) {}

  // A notifier still waiting here belongs to a session that never ended (the
  // event loop is discarding it at exit): releasing the stop signal's queue
  // releases the notifier, which would otherwise keep the connection alive.
  ~handle() override { shared_->quit.reset(); }

  asio::any_io_executor Loop() const override { return shared_->Conn.get_executor(); }

  asio::awaitable<Status> Do() override {
    shared_->began = std::chrono::steady_clock::now();
    shared_->quit.emplace(0);
    shared_->writer.emplace(shared_->Conn);
    shared_->reader.emplace(shared_->Conn);
    asio::co_spawn(co_await asio::this_coro::executor, notifier(shared_), asio::detached);
    SessionStarted();

    Status result = co_await serve();

    // The notifier stops before the connection closes under it.
    co_await shared_->quit->Put(Signal{});
    boost::system::error_code ignored;
    shared_->Conn.shutdown(tcp::socket::shutdown_both, ignored);
    shared_->Conn.close(ignored);
    SessionEnded();
    co_return result;
  }

 private:
  asio::awaitable<Status> serve() {
    const Profile& profile = shared_->profile;
    LineReader& reader = *shared_->reader;
    Status read = co_await reader.ReadFirst();
    // The answers to the lines taken so far, each with its line feed, in
    // order. They go out together before the session waits for the device,
    // so that a device that sends ahead gets one write for all the lines of
    // a read. After a failed send the rest is dropped.
    std::string answers;
    while (read.ok()) {
      std::string_view line;
      if (!reader.TryReadLine(line)) {
        if (!answers.empty()) {
          Status sent = co_await shared_->send(answers);
          if (!sent.ok()) {
            Log(sent.message());
            co_return sent;
          }
          answers = std::string();  // a device that waits holds no memory for them
        }
        read = co_await reader.ReadLine(line);
        if (!read.ok()) break;
      }
      wire::Request request;
      Status decoded = wire::DecodeRequest(line, request);
      if (profile.logReceived) {
        // Masked as received: a line that names the authorize method never
        // shows its password, whether it decoded or not.
        if (auto masked = wire::MaskPassword(line)) {
          Log(*masked);
        } else {
          Log(line);
        }
      }
      if (!decoded.ok()) {
        Log(decoded.message());
        continue;
      }
      answers += AnswerTo(profile, request);
    }
    if (reader.refused()) Log(read.message() + ", closing the connection");
    co_return read;
  }

  std::shared_ptr<sharedState> shared_;
};

}  // namespace

std::string AnswerTo(const Profile& profile, const wire::Request& request) {
  const std::string& method = request.Method;
  std::string_view reply, then;
  if (method == "mining.submit") {
    reply = profile.submitReply;
  } else if (method == "mining.subscribe") {
    reply = profile.subscribeReply;
  } else if (method == "mining.authorize") {
    reply = profile.authorizeReply;
    then = profile.afterAuthorize;
  } else if (method == "mining.configure") {
    reply = kConfigureReply;
  } else {
    return {};  // every other method goes unanswered
  }
  std::string id = wire::IDJson(request);
  std::string lines = FormatReply(reply, id).append(1, '\n');
  if (!then.empty()) lines.append(FormatReply(then, id)).append(1, '\n');
  return lines;
}

std::chrono::steady_clock::time_point NotifyDeadline(std::chrono::steady_clock::time_point from,
                                                     std::chrono::nanoseconds period) {
  using std::chrono::nanoseconds;
  nanoseconds step = std::min<nanoseconds>(kNotifyStep, period / 100);
  nanoseconds due = (from + period).time_since_epoch();
  if (step.count() > 1) due = (due + step - nanoseconds(1)) / step * step;
  return std::chrono::steady_clock::time_point(due);
}

int64_t SessionClock::WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::unique_ptr<server::Handler> NewHandle(const Profile& profile, tcp::socket conn,
                                           SessionClock clock) {
  return std::make_unique<handle>(profile, std::move(clock), std::move(conn));
}

server::HandleMaker MakeHandleMaker(const Profile& profile, SessionClock clock) {
  return [&profile, clock](tcp::socket conn) { return NewHandle(profile, std::move(conn), clock); };
}

}  // namespace varnel::handler
