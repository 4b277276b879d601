// The program's entry: builds the job server and the four coin listeners,
// starts them, and then gives the main thread to the window (window.h), which
// lists the coins and their ports until it is closed or the session ends.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/window.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/handler/coins.h"
#include "internal/port/limits.h"
#include "internal/ui/ui.h"
#include "pkg/server/service.h"

namespace {

namespace ui = varnel::ui;
using varnel::Log;
using varnel::Status;
using varnel::handler::kCoins;

// Devices served at once: one worker each.
constexpr int64_t maxDevices = 30000;

}  // namespace

int main() {
  // 1. The log writes "file:line: text" entries to standard error.
  varnel::SetLogSink(nullptr);
  const std::string limitNote = varnel::port::RaiseOpenFileLimit(maxDevices);

  // 2.-5. The job server with its workers, one listener per coin, the
  // forwarding task, and the listeners started in the order of kCoins. One
  // that cannot open its port (typically taken by another program) is
  // logged; the job server goes on serving the coins whose listeners did
  // open. The service is never destroyed (see service.h).
  std::vector<varnel::server::Endpoint> endpoints;
  for (const varnel::handler::Coin& coin : kCoins)
    endpoints.push_back({coin.port, coin.HandleMaker});
  auto [service, made] = varnel::server::NewService(maxDevices, std::move(endpoints));
  if (!made.ok()) {
    Log(made.message());
    return 0;
  }
  for (const Status& started : service->started()) {
    if (!started.ok()) Log(started.message());
  }

  // Devices are served from here on, on the event loops' own threads, until
  // the loops are stopped as main returns. The service stays reachable until
  // the process ends.
  static varnel::server::Service* const running = service.release();
  running->Start();

  // 6. The window, on the main thread. Without a display there is nothing to
  // show and the program ends quietly.
  const char* err = ui::Init();
  if (err != nullptr) {
    ui::FreeInitError(err);
    running->Stop();
    return 0;
  }
  // Said once the program is really running: one that ends at once for want
  // of a display writes nothing at all.
  if (!limitNote.empty()) Log(limitNote);
  ui::OnShouldQuit(varnel::onShouldQuit, nullptr);
  ui::QueueMain(varnel::setupUI, nullptr);
  ui::Main();

  // 7. The window has gone and the loop has ended: stop the event loops and
  // leave the rest to the end of the process, which closes every listener
  // and device connection.
  running->Stop();
  return 0;
}
