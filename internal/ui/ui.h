// ui: the small window toolkit of this program, a thin layer over the
// platform's own (GTK 3 on Linux, ui_gtk.cpp; Win32 and Common Controls on
// Windows, ui_win32.cpp) that offers exactly what the main window needs: start-up, the event loop
// and its quit handling, a window with a menu bar, a vertical box, labels, and a read-only table
// whose cells come from a table-model handler.
//
// Every call runs on the GUI thread (the thread that called Init), except
// QueueMain, which any thread may call. Controls are owned by their parent
// once appended or set as a child; destroying a window destroys its contents.
#pragma once

#include <string>

namespace varnel::ui {

// Starts the toolkit. Null on success; otherwise the reason it could not
// start (typically: no display), which the caller releases with
// FreeInitError. Nothing is written to standard error either way.
const char* Init();
void FreeInitError(const char* err);

// Registers the handler asked when the application as a whole is asked to
// quit: before the system logs the user off or shuts down (on Linux the
// SIGTERM the session sends, on Windows WM_QUERYENDSESSION).
// When it answers true the event loop is told to quit; when it answers false
// the request is ignored and the program runs on.
void OnShouldQuit(bool (*f)(void* data), void* data);

// Runs f(data) on the GUI thread from inside the event loop, as soon as the
// loop is idle. Safe to call from any thread, and before Main.
void QueueMain(void (*f)(void* data), void* data);

// Runs the event loop until Quit.
void Main();
// Makes Main return once the work in hand is done.
void Quit();

// Base of every control: a window, box, label or table (see AsControl).
class Control;

// Shows a control; a window is shown with everything in it.
void ControlShow(Control* c);
// Destroys a control and everything in it; the pointer is dangling afterwards.
void ControlDestroy(Control* c);

class Window;
// A top-level window whose content area is width by height pixels, with an
// (empty) menu bar above the content when hasMenubar is set. The user may
// make it larger, and taller or shorter, but not narrower than width.
Window* NewWindow(const std::string& title, int width, int height, bool hasMenubar);
// Called when the user (through the window manager) asks to close the window.
// Answering true destroys the window; false keeps it open.
void WindowOnClosing(Window* w, bool (*f)(Window* w, void* data), void* data);
// Makes child the window's content; the window owns it from then on.
void WindowSetChild(Window* w, Control* child);
// A margined window keeps a margin around its content.
void WindowSetMargined(Window* w, bool margined);

class Box;
// Children stacked top to bottom, each as wide as the box.
Box* NewVerticalBox();
// Appends child; stretchy children share the height the others leave free.
void BoxAppend(Box* b, Control* child, bool stretchy);
// A padded box leaves space between its children.
void BoxSetPadded(Box* b, bool padded);

class Label;
// One line of fixed text, left-aligned; it wraps at spaces where the window
// is narrower than the text.
Label* NewLabel(const std::string& text);

// One cell's value, made by the table-model handler and owned by the toolkit
// once returned.
class TableValue;
TableValue* NewTableValueString(const std::string& text);
// The text of a string value.
const std::string& TableValueString(const TableValue* v);
void FreeTableValue(TableValue* v);

enum class TableValueType { String };

class TableModel;

// The source of a table's cells. The toolkit calls it whenever it draws or
// measures the table, for rows 0 to NumRows()-1 only.
class TableModelHandler {
 public:
  virtual ~TableModelHandler() = default;
  virtual int NumColumns(TableModel* m) = 0;
  virtual TableValueType ColumnType(TableModel* m, int column) = 0;
  virtual int NumRows(TableModel* m) = 0;
  // A new value, which the toolkit owns from then on.
  virtual TableValue* CellValue(TableModel* m, int row, int column) = 0;
  // Asked when the user has edited an editable cell.
  virtual void SetCellValue(TableModel* m, int row, int column, const TableValue* value) = 0;
};

// A model over h; h must outlive it.
TableModel* NewTableModel(TableModelHandler* h);

// The editable argument of a column that can never be edited.
inline constexpr int kTableModelColumnNeverEditable = -1;

struct TableParams {
  TableModel* model;
  // The model column holding each row's background colour; -1: none.
  int rowBackgroundColorModelColumn = -1;
};

class Table;
// A table over params.model. Rows are not selectable: the table only shows.
Table* NewTable(const TableParams& params);
// Appends a column titled name that shows model column textModelColumn as
// text. editableModelColumn must be kTableModelColumnNeverEditable.
void TableAppendTextColumn(Table* t, const std::string& name, int textModelColumn,
                           int editableModelColumn);

// Controls as their base, for ControlShow, ControlDestroy, WindowSetChild, BoxAppend.
Control* AsControl(Window* w);
Control* AsControl(Box* b);
Control* AsControl(Label* l);
Control* AsControl(Table* t);

}  // namespace varnel::ui
