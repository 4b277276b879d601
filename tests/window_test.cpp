// The main window as the program builds it, looked at through GTK: runs on an
// X display (tests/CMakeLists.txt starts a virtual one).
#include "cmd/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/ui_gtk.h"

namespace varnel {
namespace {

std::vector<GtkWidget*> Children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

bool ChildExpands(GtkWidget* box, GtkWidget* child) {
  gboolean expand = FALSE;
  gtk_container_child_get(GTK_CONTAINER(box), child, "expand", &expand, nullptr);
  return expand;
}

// Runs the loop until `done` holds (or a generous while has passed).
template <class Pred>
void RunUntil(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* err = ui::Init();
    ASSERT_EQ(err, nullptr) << "these tests need an X display";
    ui::OnShouldQuit(onShouldQuit, nullptr);
  }

  void SetUp() override {
    // As the program does: the window is built as the loop's first work.
    ui::QueueMain(setupUI, nullptr);
    RunUntil([] { return mainWindow() != nullptr; });
    ASSERT_NE(mainWindow(), nullptr);
    window = ui::ControlWidget(ui::AsControl(mainWindow()));
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    RunUntil([this] {
      return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_height(window) > 1;
    });
    ASSERT_TRUE(gtk_widget_get_mapped(window));
  }

  void TearDown() override {
    onShouldQuit(nullptr);  // destroys the window when it is still open
    if (window != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    }
  }

  // The window's layout: the menu bar above the content area, which holds
  // the program's box.
  GtkWidget* Layout() { return gtk_bin_get_child(GTK_BIN(window)); }
  GtkWidget* Content() { return Children(Layout()).at(1); }
  GtkWidget* MainBox() { return Children(Content()).at(0); }
  GtkWidget* TreeView() { return gtk_bin_get_child(GTK_BIN(Children(MainBox()).at(0))); }

  GtkWidget* window = nullptr;
};

TEST_F(WindowTest, WindowHasTitleSizeAndEmptyMenuBar) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Varnel");

  std::vector<GtkWidget*> layout = Children(Layout());
  ASSERT_EQ(layout.size(), 2u);
  ASSERT_TRUE(GTK_IS_MENU_BAR(layout[0]));
  EXPECT_TRUE(Children(layout[0]).empty());
  EXPECT_TRUE(gtk_widget_get_visible(layout[0]));

  // The content area below the menu bar is 250 by 250 pixels, and the box
  // fills it but for the margin (GTK reports a bordered box's allocation
  // without its border).
  int menubarHeight = 0;
  gtk_widget_get_preferred_height(layout[0], nullptr, &menubarHeight);
  const int margin = static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(Content())));
  RunUntil([&] {
    return gtk_widget_get_allocated_width(MainBox()) == 250 - 2 * margin &&
           gtk_widget_get_allocated_height(MainBox()) == 250 - 2 * margin;
  });
  EXPECT_EQ(gtk_widget_get_allocated_width(window), 250);
  EXPECT_EQ(gtk_widget_get_allocated_height(window), 250 + menubarHeight);
  EXPECT_EQ(gtk_widget_get_allocated_width(MainBox()), 250 - 2 * margin);
  EXPECT_EQ(gtk_widget_get_allocated_height(MainBox()), 250 - 2 * margin);
  // Margined: the box keeps a margin to the window's edges.
  EXPECT_GT(gtk_container_get_border_width(GTK_CONTAINER(Content())), 0u);
}

TEST_F(WindowTest, BoxHoldsStretchingTableThenThreeLabels) {
  GtkWidget* box = MainBox();
  ASSERT_TRUE(GTK_IS_BOX(box));
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);
  EXPECT_GT(gtk_box_get_spacing(GTK_BOX(box)), 0);  // padded

  std::vector<GtkWidget*> children = Children(box);
  ASSERT_EQ(children.size(), 4u);
  ASSERT_TRUE(GTK_IS_TREE_VIEW(gtk_bin_get_child(GTK_BIN(children[0]))));
  EXPECT_TRUE(ChildExpands(box, children[0]));

  const char* texts[] = {"Fill URL in miner manage panel like this :", "If local LAN IP is x.x.x.x",
                         "So if there is a btc miner, URL is x.x.x.x:9000"};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* label = children[i + 1];
    ASSERT_TRUE(GTK_IS_LABEL(label)) << i;
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), texts[i]);
    EXPECT_FALSE(ChildExpands(box, label)) << texts[i];
    EXPECT_TRUE(gtk_widget_get_visible(label)) << texts[i];
  }
  // Every child is laid out inside the window, the labels below the table.
  GtkAllocation table, last;
  gtk_widget_get_allocation(children[0], &table);
  gtk_widget_get_allocation(children[3], &last);
  EXPECT_GT(table.height, 0);
  EXPECT_GT(last.y, table.y + table.height);
  EXPECT_LE(last.y + last.height, gtk_widget_get_allocated_height(window));
}

TEST_F(WindowTest, TableShowsFourCoinsWithPortsAndNothingEditable) {
  GtkTreeView* view = GTK_TREE_VIEW(TreeView());
  EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(view)), GTK_SELECTION_NONE);

  ASSERT_EQ(gtk_tree_view_get_n_columns(view), 2);
  const char* titles[] = {"Coin Type", "Port"};
  const char* cells[4][2] = {{"BTC", "9000"}, {"LTC", "9001"}, {"DCR", "9002"}, {"ZEC", "9003"}};
  GtkTreeModel* rows = gtk_tree_view_get_model(view);
  ASSERT_EQ(gtk_tree_model_iter_n_children(rows, nullptr), 4);

  for (int c = 0; c < 2; ++c) {
    GtkTreeViewColumn* column = gtk_tree_view_get_column(view, c);
    EXPECT_STREQ(gtk_tree_view_column_get_title(column), titles[c]);
    GList* renderers = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
    ASSERT_EQ(g_list_length(renderers), 1u);
    GtkCellRenderer* renderer = GTK_CELL_RENDERER(renderers->data);
    g_list_free(renderers);

    for (int r = 0; r < 4; ++r) {
      GtkTreeIter iter;
      ASSERT_TRUE(gtk_tree_model_iter_nth_child(rows, &iter, nullptr, r));
      // What GTK draws in the cell: the column fills its renderer for the row.
      gtk_tree_view_column_cell_set_cell_data(column, rows, &iter, FALSE, FALSE);
      gchar* text = nullptr;
      gboolean editable = TRUE;
      GtkCellRendererMode mode;
      g_object_get(renderer, "text", &text, "editable", &editable, "mode", &mode, nullptr);
      EXPECT_STREQ(text, cells[r][c]) << "row " << r << " column " << c;
      EXPECT_FALSE(editable) << "row " << r << " column " << c;
      EXPECT_NE(mode, GTK_CELL_RENDERER_MODE_EDITABLE);
      g_free(text);
    }
  }
}

TEST_F(WindowTest, ModelDeclaresTwoTextColumns) {
  modelHandler h;
  EXPECT_EQ(h.NumColumns(nullptr), 2);
  EXPECT_EQ(h.ColumnType(nullptr, 0), ui::TableValueType::String);
  EXPECT_EQ(h.ColumnType(nullptr, 1), ui::TableValueType::String);
  EXPECT_EQ(h.NumRows(nullptr), 4);
}

// gtk_window_close asks to close as the window manager's close button does:
// the closing handler quits the loop and the window is destroyed.
TEST_F(WindowTest, CloseRequestEndsLoopAndDestroysWindow) {
  ui::QueueMain([](void* w) { gtk_window_close(GTK_WINDOW(w)); }, window);
  ui::Main();
  EXPECT_EQ(mainWindow(), nullptr);
  EXPECT_EQ(window, nullptr);  // the weak pointer saw it finalized
}

// SIGTERM is the session's question before log-off or shut-down: the
// should-quit handler destroys the window and the loop ends.
TEST_F(WindowTest, TerminateSignalDestroysWindowAndEndsLoop) {
  ui::QueueMain([](void*) { std::raise(SIGTERM); }, nullptr);
  ui::Main();
  EXPECT_EQ(mainWindow(), nullptr);
  EXPECT_EQ(window, nullptr);
}

TEST(ShouldQuitTest, AnswersNoBeforeTheWindowExists) {
  ASSERT_EQ(mainWindow(), nullptr);
  EXPECT_FALSE(onShouldQuit(nullptr));
}

}  // namespace
}  // namespace varnel
