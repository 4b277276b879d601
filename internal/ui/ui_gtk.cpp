#include "internal/ui/ui_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace varnel::ui {

// Space kept around a margined window's content and between a padded box's
// children, in pixels: GNOME's usual window border and row spacing.
constexpr int kWindowMargin = 12;
constexpr int kBoxPadding = 6;

class Control {
 public:
  explicit Control(GtkWidget* widget) : widget(widget) {
    // The wrapper lives as long as its widget: GTK destroys children with
    // their window, and each takes its wrapper along.
    g_signal_connect(
        widget, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { delete static_cast<Control*>(self); }), this);
  }
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  GtkWidget* const widget;
};

class Window : public Control {
 public:
  Window(GtkWidget* window, int width, int height)
      : Control(window), width(width), height(height) {}

  GtkWidget* menubar = nullptr;
  GtkWidget* content = nullptr;  // holds the child, with the margin around it
  int width;
  int height;
  bool (*onClosing)(Window*, void*) = nullptr;
  void* onClosingData = nullptr;
};

class Box : public Control {
 public:
  using Control::Control;
};

class Label : public Control {
 public:
  using Control::Control;
};

class TableModel {
 public:
  TableModelHandler* handler;
  // One row per model row, holding only the row's index: the cells
  // themselves are asked from the handler whenever GTK draws or measures.
  GtkListStore* rows;
};

class Table : public Control {
 public:
  Table(GtkWidget* scroller, GtkWidget* view, TableModel* model)
      : Control(scroller), view(view), model(model) {}
  GtkWidget* view;
  TableModel* model;
};

namespace {

// GLib's own messages are muted while the toolkit starts, so that a failed
// start (no display) writes nothing at all.
std::atomic<bool> muteToolkitMessages{false};

GLogWriterOutput WriteToolkitMessage(GLogLevelFlags level, const GLogField* fields, gsize n,
                                     gpointer) {
  if (muteToolkitMessages.load()) return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, n, nullptr);
}

bool (*shouldQuit)(void*) = nullptr;
void* shouldQuitData = nullptr;

gboolean OnTerminate(gpointer) {
  if (shouldQuit != nullptr && shouldQuit(shouldQuitData)) Quit();
  return G_SOURCE_CONTINUE;
}

struct Queued {
  void (*f)(void*);
  void* data;
};

}  // namespace

const char* Init() {
  g_set_prgname("varnel");
  g_set_application_name("Varnel");
  static bool writerSet = false;
  if (!writerSet) {
    g_log_set_writer_func(WriteToolkitMessage, nullptr, nullptr);
    writerSet = true;
  }
  muteToolkitMessages = true;
  gboolean ok = gtk_init_check(nullptr, nullptr);
  muteToolkitMessages = false;
  if (!ok) return strdup("cannot open display");
  return nullptr;
}

void FreeInitError(const char* err) { std::free(const_cast<char*>(err)); }

void OnShouldQuit(bool (*f)(void*), void* data) {
  shouldQuit = f;
  shouldQuitData = data;
  // A session about to log off or shut down sends SIGTERM; GLib turns it
  // into an event of this loop instead of ending the process at once.
  static bool installed = false;
  if (!installed) {
    g_unix_signal_add(SIGTERM, OnTerminate, nullptr);
    installed = true;
  }
}

void QueueMain(void (*f)(void*), void* data) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* q = static_cast<Queued*>(p);
        q->f(q->data);
        delete q;
        return G_SOURCE_REMOVE;
      },
      new Queued{f, data});
}

void Main() { gtk_main(); }

void Quit() { gtk_main_quit(); }

GtkWidget* ControlWidget(Control* c) { return c->widget; }

void ControlShow(Control* c) {
  if (auto* w = dynamic_cast<Window*>(c)) {
    // The requested size is the content's: add the menu bar above it.
    int menubarHeight = 0;
    if (w->menubar != nullptr) gtk_widget_get_preferred_height(w->menubar, nullptr, &menubarHeight);
    gtk_window_set_default_size(GTK_WINDOW(w->widget), w->width, w->height + menubarHeight);
    // GTK sizes a window no smaller than its content's height at the
    // content's narrowest, and wrapping labels are very tall when narrow:
    // keep the content at least as wide as asked, so that the labels wrap
    // at that width and the window gets the height asked too.
    gtk_widget_set_size_request(w->content, w->width, -1);
  }
  gtk_widget_show(c->widget);
}

void ControlDestroy(Control* c) { gtk_widget_destroy(c->widget); }

Window* NewWindow(const std::string& title, int width, int height, bool hasMenubar) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  auto* w = new Window(window, width, height);

  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), layout);
  if (hasMenubar) {
    w->menubar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(layout), w->menubar, FALSE, FALSE, 0);
  }
  w->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(layout), w->content, TRUE, TRUE, 0);
  gtk_widget_show_all(layout);

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<Window*>(self);
                     bool close = w->onClosing == nullptr || w->onClosing(w, w->onClosingData);
                     if (close) gtk_widget_destroy(widget);  // takes w along
                     return TRUE;                            // handled here either way
                   }),
                   w);
  return w;
}

void WindowOnClosing(Window* w, bool (*f)(Window*, void*), void* data) {
  w->onClosing = f;
  w->onClosingData = data;
}

void WindowSetChild(Window* w, Control* child) {
  gtk_box_pack_start(GTK_BOX(w->content), child->widget, TRUE, TRUE, 0);
}

void WindowSetMargined(Window* w, bool margined) {
  gtk_container_set_border_width(GTK_CONTAINER(w->content), margined ? kWindowMargin : 0);
}

Box* NewVerticalBox() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_show(box);
  return new Box(box);
}

void BoxAppend(Box* b, Control* child, bool stretchy) {
  gtk_box_pack_start(GTK_BOX(b->widget), child->widget, stretchy, TRUE, 0);
}

void BoxSetPadded(Box* b, bool padded) {
  gtk_box_set_spacing(GTK_BOX(b->widget), padded ? kBoxPadding : 0);
}

Label* NewLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_widget_show(label);
  return new Label(label);
}

TableModel* NewTableModel(TableModelHandler* h) {
  auto* m = new TableModel{h, gtk_list_store_new(1, G_TYPE_INT)};
  int n = h->NumRows(m);
  for (int row = 0; row < n; ++row) {
    GtkTreeIter iter;
    gtk_list_store_insert_with_values(m->rows, &iter, row, 0, row, -1);
  }
  return m;
}

Table* NewTable(const TableParams& params) {
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(params.model->rows));
  // Nothing is chosen in this table: without selection GTK highlights no row.
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), GTK_SELECTION_NONE);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_widget_show_all(scroller);
  return new Table(scroller, view, params.model);
}

void TableAppendTextColumn(Table* t, const std::string& name, int textModelColumn, int) {
  struct Cell {
    TableModel* model;
    int column;
  };
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  g_object_set(renderer, "editable", FALSE, nullptr);
  GtkTreeViewColumn* column = gtk_tree_view_column_new();
  gtk_tree_view_column_set_title(column, name.c_str());
  gtk_tree_view_column_set_resizable(column, TRUE);
  gtk_tree_view_column_pack_start(column, renderer, TRUE);
  gtk_tree_view_column_set_cell_data_func(
      column, renderer,
      [](GtkTreeViewColumn*, GtkCellRenderer* r, GtkTreeModel* rows, GtkTreeIter* iter,
         gpointer p) {
        auto* cell = static_cast<Cell*>(p);
        int row = 0;
        gtk_tree_model_get(rows, iter, 0, &row, -1);
        TableValue* v = cell->model->handler->CellValue(cell->model, row, cell->column);
        g_object_set(r, "text", TableValueString(v).c_str(), nullptr);
        FreeTableValue(v);
      },
      new Cell{t->model, textModelColumn}, [](gpointer p) { delete static_cast<Cell*>(p); });
  gtk_tree_view_append_column(GTK_TREE_VIEW(t->view), column);
}

Control* AsControl(Window* w) { return w; }
Control* AsControl(Box* b) { return b; }
Control* AsControl(Label* l) { return l; }
Control* AsControl(Table* t) { return t; }

}  // namespace varnel::ui
