// The main window: one small window that lists the coins and their ports and
// says how to fill in a device's pool address. It shows fixed data only and
// shares nothing with the job server. Everything here runs on the GUI thread;
// the window and its table model belong to that thread.
#pragma once

#include "internal/ui/ui.h"

namespace varnel {

// Builds and shows the window. Queued with ui::QueueMain as the event loop's
// first work, so that the window is built from inside the loop.
void setupUI(void* data);

// The toolkit's should-quit handler (ui::OnShouldQuit), asked before the
// system logs the user off or shuts down: destroys the window and answers
// yes. Until setupUI has run there is nothing to end and the answer is no.
bool onShouldQuit(void* data);

// The window while it is open; null before setupUI and once it has closed.
ui::Window* mainWindow();

// The window's table model: two text columns, coin and port, one row per
// coin in start order.
class modelHandler : public ui::TableModelHandler {
 public:
  int NumColumns(ui::TableModel*) override;
  ui::TableValueType ColumnType(ui::TableModel*, int column) override;
  int NumRows(ui::TableModel*) override;
  ui::TableValue* CellValue(ui::TableModel*, int row, int column) override;
  // No column is editable, so this is never asked.
  void SetCellValue(ui::TableModel*, int, int, const ui::TableValue*) override {}
};

}  // namespace varnel
