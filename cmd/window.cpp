/*
 * Stacks a table of kCoins above three labels in one window and handles its two ways of ending.
 * setupUI creates everything; the table then gets its cells through the modelHandler callbacks,
 * which read kCoins directly. Both closing paths set the shared mainwin to null, so a window
 * already closed is not destroyed again.
 */
#include "cmd/window.h"

#include <string>

#include "internal/handler/coins.h"

namespace varnel {
namespace {

using handler::kCoins;

modelHandler tableModelHandler;
// Made with the window and never freed: it is needed as long as the window
// is, which is until the program ends.
ui::TableModel* tableModel = nullptr;
ui::Window* mainwin = nullptr;

// Returning true leaves the destruction to the toolkit, so unlike onShouldQuit this must not call
// ControlDestroy itself.
bool onClosing(ui::Window*, void*) {
  ui::Quit();
  mainwin = nullptr;  // the toolkit destroys it now
  return true;
}

}  // namespace

int modelHandler::NumColumns(ui::TableModel*) { return 2; }

ui::TableValueType modelHandler::ColumnType(ui::TableModel*, int) {
  return ui::TableValueType::String;
}

int modelHandler::NumRows(ui::TableModel*) { return static_cast<int>(kCoins.size()); }

// The row indexes kCoins unchecked, so it must stay below NumRows; any column but 0 yields the
// port, as text to match ColumnType.
ui::TableValue* modelHandler::CellValue(ui::TableModel*, int row, int column) {
  const handler::Coin& coin = kCoins[static_cast<size_t>(row)];
  if (column == 0) return ui::NewTableValueString(std::string(coin.name));
  return ui::NewTableValueString(std::to_string(coin.port));
}

bool onShouldQuit(void*) {
  if (mainwin == nullptr) return false;
  ui::ControlDestroy(ui::AsControl(mainwin));
  mainwin = nullptr;
  return true;
}

ui::Window* mainWindow() { return mainwin; }

void setupUI(void*) {
  mainwin = ui::NewWindow("Varnel", 250, 250, true);
  ui::WindowOnClosing(mainwin, onClosing, nullptr);

  tableModel = ui::NewTableModel(&tableModelHandler);
  // With -1, no model column supplies a row background colour.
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

  // The 0 here and the 1 below are the model columns that CellValue receives.
  ui::TableAppendTextColumn(table, "Coin Type", 0, ui::kTableModelColumnNeverEditable);
  ui::TableAppendTextColumn(table, "Port", 1, ui::kTableModelColumnNeverEditable);

  ui::ControlShow(ui::AsControl(mainwin));
}

}  // namespace varnel
