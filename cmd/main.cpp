// The program's entry: builds the job server and the four coin listeners,
// starts them, and then gives the main thread to the window (window.h), which
// lists the coins and their ports until it is closed or the session ends.
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cmd/window.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/handler/coins.h"
#include "internal/port/limits.h"
#include "internal/ui/ui.h"
#include "pkg/server/event_loops.h"
#include "pkg/server/server.h"
#include "pkg/server/stratum.h"

namespace {

namespace ui = varnel::ui;
using varnel::Log;
using varnel::Status;
using varnel::handler::kCoins;
using varnel::server::StratumServer;

// Devices served at once: one worker each.
constexpr int64_t maxDevices = 30000;

// What serves the devices: the event loop, the job server and the listeners.
// It is made once and never destroyed, on purpose. Its tasks are coroutines
// that point into each other (workers into the pool, listeners into the
// server, every waiting task into a queue), and no order of destruction is
// safe while any of them is suspended; so once the event loop has stopped,
// the whole of it stays in place until the process ends, and the end of the
// process closes every listening socket and device connection.
struct Service {
  boost::asio::io_context io{1};
  // The devices' sessions run on `io` and on these: a loop per processor.
  varnel::server::EventLoops sessionLoops{varnel::server::SessionLoopCount() - 1};
  std::unique_ptr<varnel::server::Server> ss;
  struct Listeners {
    std::unique_ptr<StratumServer> btcss, ltcss, dcrss, zecss;
    // In the order of kCoins.
    std::array<std::unique_ptr<StratumServer>*, kCoins.size()> inStartOrder() {
      return {&btcss, &ltcss, &dcrss, &zecss};
    }
  } listeners;
};
Service* const service = new Service;

// Makes one coin's listener into `listener`; false, after logging why, when
// it cannot be made.
bool makeListener(std::unique_ptr<StratumServer>& listener, varnel::server::Server* ss,
                  const varnel::handler::Coin& coin) {
  auto [made, err] = varnel::server::NewStratumServer(ss, coin.port, coin.HandleMaker);
  if (!err.ok()) {
    Log(err.message());
    return false;
  }
  listener = std::move(made);
  return true;
}

// Runs the job server's event loop on a thread of its own, and the session
// loops on theirs, for as long as this object lives; the work guards keep the
// loops running while they have nothing to do.
class EventLoopThreads {
 public:
  EventLoopThreads(boost::asio::io_context& io, varnel::server::EventLoops& sessionLoops)
      : io_(io),
        sessionLoops_(sessionLoops),
        work_(boost::asio::make_work_guard(io)),
        thread_([&io] { io.run(); }) {
    sessionLoops_.Start();
  }
  ~EventLoopThreads() {
    io_.stop();
    thread_.join();
    sessionLoops_.Stop();
  }

 private:
  boost::asio::io_context& io_;
  varnel::server::EventLoops& sessionLoops_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

int main() {
  // 1. The log writes "file:line: text" entries to standard error.
  varnel::SetLogSink(nullptr);
  const std::string limitNote = varnel::port::RaiseOpenFileLimit(maxDevices);

  // 2. The job server; its workers exist from now on.
  boost::asio::io_context& io = service->io;
  auto& ss = service->ss;
  ss = varnel::server::NewServer(io.get_executor(), maxDevices, service->sessionLoops.loops());

  // 3. One listener per coin, in start order.
  auto listeners = service->listeners.inStartOrder();
  for (size_t i = 0; i < kCoins.size(); ++i) {
    if (!makeListener(*listeners[i], ss.get(), kCoins[i])) return 0;
  }

  // 4. The forwarding loop.
  ss->Run();

  // 5. The listeners, in order. One that cannot open its port (typically
  // taken by another program) is logged; the job server goes on serving the
  // coins whose listeners did open.
  for (std::unique_ptr<StratumServer>* listener : listeners) {
    Status st = (*listener)->Run();
    if (!st.ok()) Log(st.message());
  }

  // Devices are served from here on, on the event loops' own threads.
  EventLoopThreads loopThreads(io, service->sessionLoops);

  // 6. The window, on the main thread. Without a display there is nothing to
  // show and the program ends quietly.
  const char* err = ui::Init();
  if (err != nullptr) {
    ui::FreeInitError(err);
    return 0;
  }
  // Said once the program is really running: one that ends at once for want
  // of a display writes nothing at all.
  if (!limitNote.empty()) Log(limitNote);
  ui::OnShouldQuit(varnel::onShouldQuit, nullptr);
  ui::QueueMain(varnel::setupUI, nullptr);
  ui::Main();

  // 7. The window has gone and the loop has ended: stop the event loop and
  // leave the rest to the end of the process (see Service).
  return 0;
}
