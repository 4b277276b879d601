// The program's entry: builds the job server and the four coin listeners,
// starts them, and then gives the main thread to the window, which lists the
// coins and their ports until it is closed or the session ends.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/handler/btc/handler.h"
#include "internal/handler/dcr/handler.h"
#include "internal/handler/ltc/handler.h"
#include "internal/handler/zec/handler.h"
#include "internal/ui/ui.h"
#include "pkg/server/server.h"
#include "pkg/server/stratum.h"

namespace {

namespace ui = varnel::ui;
using varnel::Log;
using varnel::Status;
using varnel::server::StratumServer;

constexpr int64_t btcPort = 9000;
constexpr int64_t ltcPort = 9001;
constexpr int64_t dcrPort = 9002;
constexpr int64_t zecPort = 9003;

// Devices served at once: one worker and one descriptor each.
constexpr int64_t maxDevices = 30000;
// Descriptors the process holds beside its devices' connections: the standard
// streams, the four listeners, the event loop's, the display connection and
// the few more GTK opens.
constexpr rlim_t spareDescriptors = 64;

// What serves the devices: the event loop, the job server and the listeners.
// It is made once and never destroyed, on purpose. Its tasks are coroutines
// that point into each other (workers into the pool, listeners into the
// server, every waiting task into a queue), and no order of destruction is
// safe while any of them is suspended; so once the event loop has stopped,
// the whole of it stays in place until the process ends, and the end of the
// process closes every listening socket and device connection.
struct Service {
  boost::asio::io_context io{1};
  std::unique_ptr<varnel::server::Server> ss;
  struct Listeners {
    std::unique_ptr<StratumServer> btcss, ltcss, dcrss, zecss;
  } listeners;
};
Service* const service = new Service;

// The table's rows, in start order.
struct Coin {
  const char* name;
  int64_t port;
};
constexpr Coin coins[] = {{"BTC", btcPort}, {"LTC", ltcPort}, {"DCR", dcrPort}, {"ZEC", zecPort}};

// The window's table model: two text columns, coin and port, four fixed rows.
class modelHandler : public ui::TableModelHandler {
 public:
  int NumColumns(ui::TableModel*) override { return 2; }
  ui::TableValueType ColumnType(ui::TableModel*, int) override {
    return ui::TableValueType::String;
  }
  int NumRows(ui::TableModel*) override { return 4; }
  ui::TableValue* CellValue(ui::TableModel*, int row, int column) override {
    const Coin& coin = coins[row];
    if (column == 0) return ui::NewTableValueString(coin.name);
    return ui::NewTableValueString(std::to_string(coin.port));
  }
  // No column is editable, so this is never asked.
  void SetCellValue(ui::TableModel*, int, int, const ui::TableValue*) override {}
};

modelHandler tableModelHandler;
// Made with the window and never freed: it is needed as long as the window
// is, which is until the program ends.
ui::TableModel* tableModel = nullptr;
ui::Window* mainwin = nullptr;

bool onClosing(ui::Window*, void*) {
  ui::Quit();
  mainwin = nullptr;  // the toolkit destroys it now
  return true;
}

// Asked before the session logs off or shuts down; until the window exists
// there is nothing to end and the answer is no.
bool onShouldQuit(void*) {
  if (mainwin == nullptr) return false;
  ui::ControlDestroy(ui::AsControl(mainwin));
  mainwin = nullptr;
  return true;
}

void setupUI(void*) {
  mainwin = ui::NewWindow("Varnel", 250, 250, true);
  ui::WindowOnClosing(mainwin, onClosing, nullptr);

  tableModel = ui::NewTableModel(&tableModelHandler);
  ui::Table* table = ui::NewTable({.model = tableModel, .rowBackgroundColorModelColumn = -1});

  ui::Box* box = ui::NewVerticalBox();
  ui::BoxAppend(box, ui::AsControl(table), true);
  ui::BoxAppend(box, ui::AsControl(ui::NewLabel("Fill URL in miner manage panel like this :")),
                false);
  ui::BoxAppend(box, ui::AsControl(ui::NewLabel("If local LAN IP is x.x.x.x")), false);
  ui::BoxAppend(box, ui::AsControl(ui::NewLabel("So if there is a btc miner, URL is x.x.x.x:9000")),
                false);
  ui::BoxSetPadded(box, true);

  ui::WindowSetChild(mainwin, ui::AsControl(box));
  ui::WindowSetMargined(mainwin, true);

  ui::TableAppendTextColumn(table, "Coin Type", 0, ui::kTableModelColumnNeverEditable);
  ui::TableAppendTextColumn(table, "Port", 1, ui::kTableModelColumnNeverEditable);

  ui::ControlShow(ui::AsControl(mainwin));
}

// A desktop session's soft limit on open files (often 1024) would cap the
// devices far below maxDevices: raise it to the hard limit. When even that is
// too low, returns the entry that says how many devices fit, for the log.
std::string raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  const rlim_t wanted = static_cast<rlim_t>(maxDevices) + spareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY) {
    // An unlimited hard limit cannot be the soft one (the kernel caps open
    // files anyway); asking for what is needed is enough then.
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? std::max(limit.rlim_cur, wanted) : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlim_t devices = limit.rlim_cur > spareDescriptors ? limit.rlim_cur - spareDescriptors : 0;
    return "open file limit " + std::to_string(limit.rlim_cur) + " allows " +
           std::to_string(devices) + " devices at once, not " + std::to_string(maxDevices);
  }
  return {};
}

// Makes one coin's listener into `listener`; false, after logging why, when
// it cannot be made.
bool makeListener(std::unique_ptr<StratumServer>& listener, varnel::server::Server* ss,
                  int64_t port, varnel::server::HandleMaker maker) {
  auto [made, err] = varnel::server::NewStratumServer(ss, port, std::move(maker));
  if (!err.ok()) {
    Log(err.message());
    return false;
  }
  listener = std::move(made);
  return true;
}

// Runs the event loop on a thread of its own for as long as this object
// lives; the work guard keeps the loop running while it has nothing to do.
class EventLoopThread {
 public:
  explicit EventLoopThread(boost::asio::io_context& io)
      : io_(io), work_(boost::asio::make_work_guard(io)), thread_([&io] { io.run(); }) {}
  ~EventLoopThread() {
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

int main() {
  // 1. The log writes "file:line: text" entries to standard error.
  varnel::SetLogSink(nullptr);
  const std::string limitNote = raiseOpenFileLimit();

  // 2. The job server; its workers exist from now on.
  boost::asio::io_context& io = service->io;
  auto& ss = service->ss;
  ss = varnel::server::NewServer(io.get_executor(), maxDevices);

  // 3. One listener per coin, in start order.
  auto& [btcss, ltcss, dcrss, zecss] = service->listeners;
  if (!makeListener(btcss, ss.get(), btcPort, varnel::handler::btc::HandleMaker) ||
      !makeListener(ltcss, ss.get(), ltcPort, varnel::handler::ltc::HandleMaker) ||
      !makeListener(dcrss, ss.get(), dcrPort, varnel::handler::dcr::HandleMaker) ||
      !makeListener(zecss, ss.get(), zecPort, varnel::handler::zec::HandleMaker)) {
    return 0;
  }

  // 4. The forwarding loop.
  ss->Run();

  // 5. The listeners, in order. One that cannot open its port (typically
  // taken by another program) is logged; the job server goes on serving the
  // coins whose listeners did open.
  for (StratumServer* listener : {btcss.get(), ltcss.get(), dcrss.get(), zecss.get()}) {
    Status st = listener->Run();
    if (!st.ok()) Log(st.message());
  }

  // Devices are served from here on, on the event loop's own thread.
  EventLoopThread ioThread(io);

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
  ui::OnShouldQuit(onShouldQuit, nullptr);
  ui::QueueMain(setupUI, nullptr);
  ui::Main();

  // 7. The window has gone and the loop has ended: stop the event loop and
  // leave the rest to the end of the process (see Service).
  return 0;
}
