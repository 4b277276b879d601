// The main window as the program builds it, on Windows, looked at through the
// system: what the window, its ListView and its labels report, the font they
// draw with, and the two ways the window and the event loop end (a close
// request, and the end of the user's session). Runs under Wine on a virtual
// display (run.sh), or on Windows.

// Winsock first, as Asio (through cmd/window.h) needs it before windows.h.
#include <winsock2.h>
// Then windows.h, and what needs it.
#include <windows.h>
// The Common Controls need windows.h before them.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmd/window.h"
#include "internal/ui/ui.h"

namespace varnel {
namespace {

std::wstring WindowText(HWND hwnd) {
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return text;
}

std::wstring ClassName(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

// This thread's top-level windows: the program's and the toolkit's own.
std::vector<HWND> ThreadWindows() {
  std::vector<HWND> out;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The direct children of parent of window class cls, top to bottom.
std::vector<HWND> Children(HWND parent, const wchar_t* cls) {
  struct Search {
    HWND parent;
    const wchar_t* cls;
    std::vector<HWND> found;
  } s{parent, cls, {}};
  EnumChildWindows(
      parent,
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        if (GetParent(hwnd) == s->parent && _wcsicmp(ClassName(hwnd).c_str(), s->cls) == 0) {
          s->found.push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  std::sort(s.found.begin(), s.found.end(), [](HWND a, HWND b) {
    RECT ra, rb;
    GetWindowRect(a, &ra);
    GetWindowRect(b, &rb);
    return ra.top < rb.top;
  });
  return s.found;
}

// A child's rectangle in its parent's client coordinates.
RECT RectIn(HWND parent, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND hwnd) {
  LOGFONTW font{};
  auto h = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  if (h != nullptr) GetObjectW(h, sizeof font, &font);
  return font;
}

LOGFONTW MessageFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi);
  return metrics.lfMessageFont;
}

std::wstring ItemText(HWND list, int row, int column) {
  wchar_t text[64] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 64;
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return text;
}

std::wstring ColumnTitle(HWND list, int column) {
  wchar_t text[64] = {};
  LVCOLUMNW c{};
  c.mask = LVCF_TEXT;
  c.pszText = text;
  c.cchTextMax = 64;
  SendMessageW(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&c));
  return text;
}

int StringWidth(HWND list, const std::wstring& text) {
  return static_cast<int>(
      SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
}

const wchar_t* const kLabels[] = {L"Fill URL in miner manage panel like this :",
                                  L"If local LAN IP is x.x.x.x",
                                  L"So if there is a btc miner, URL is x.x.x.x:9000"};

class Win32WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* err = ui::Init();
    ASSERT_EQ(err, nullptr) << err;
    ui::OnShouldQuit(onShouldQuit, nullptr);
  }

  void TearDown() override {
    onShouldQuit(nullptr);  // destroys the window when it is still open
  }

  // Runs the toolkit's loop as the program does, the window built as its
  // first work and then `work` with the window's handle. The loop must end
  // by itself (work that does not end it calls ui::Quit) within a generous
  // while; false when it did not.
  static bool RunWithWindow(std::function<void(HWND)> work) {
    static std::function<void(HWND)>* current;
    static bool timedOut;
    current = &work;
    timedOut = false;
    ui::QueueMain(setupUI, nullptr);
    ui::QueueMain(
        [](void*) {
          HWND main = nullptr;
          for (HWND hwnd : ThreadWindows()) {
            if (IsWindowVisible(hwnd) && WindowText(hwnd) == L"Varnel") main = hwnd;
          }
          if (mainWindow() == nullptr || main == nullptr) {
            ADD_FAILURE() << "no visible window titled Varnel";
            ui::Quit();
            return;
          }
          (*current)(main);
        },
        nullptr);
    UINT_PTR timer = SetTimer(nullptr, 0, 20000, [](HWND, UINT, UINT_PTR, DWORD) {
      timedOut = true;
      ui::Quit();
    });
    ui::Main();
    KillTimer(nullptr, timer);
    return !timedOut;
  }

  // Work that ends the loop after its checks, whatever they found.
  static bool Check(std::function<void(HWND)> checks) {
    return RunWithWindow([&checks](HWND main) {
      checks(main);
      ui::Quit();
    });
  }
};

TEST_F(Win32WindowTest, SessionEndIsRefusedBeforeTheWindowExists) {
  // The system asks every top-level window; one no is a refusal.
  bool refused = false;
  for (HWND hwnd : ThreadWindows()) {
    if (SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == FALSE) refused = true;
  }
  EXPECT_TRUE(refused);
  for (HWND hwnd : ThreadWindows()) SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  // The session goes on, and so does the loop: the window is still made.
  EXPECT_TRUE(Check([](HWND) {}));
}

TEST_F(Win32WindowTest, WindowHasTitleEmptyMenuBarContentSizeAndIcon) {
  EXPECT_TRUE(Check([](HWND main) {
    EXPECT_EQ(WindowText(main), L"Varnel");

    HMENU menu = GetMenu(main);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 0);

    // 250 by 250 at 100 % scaling, below the menu bar.
    ASSERT_EQ(GetDpiForWindow(main), 96u) << "the display runs at another scaling";
    RECT client;
    GetClientRect(main, &client);
    EXPECT_EQ(client.right, 250);
    EXPECT_EQ(client.bottom, 250);

    // The program's own icon, not the system's default one.
    auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(main, GCLP_HICON));
    EXPECT_NE(icon, nullptr);
    EXPECT_NE(icon, LoadIconW(nullptr, IDI_APPLICATION));
  }));
}

TEST_F(Win32WindowTest, TableListsTheCoinsAndTheirPortsReadOnly) {
  EXPECT_TRUE(Check([](HWND main) {
    std::vector<HWND> lists = Children(main, WC_LISTVIEWW);
    ASSERT_EQ(lists.size(), 1u);
    HWND list = lists[0];
    const LONG_PTR style = GetWindowLongPtrW(list, GWL_STYLE);
    EXPECT_EQ(style & LVS_TYPEMASK, LVS_REPORT);
    EXPECT_NE(style & LVS_NOSORTHEADER, 0);
    EXPECT_EQ(style & LVS_NOCOLUMNHEADER, 0) << "the column titles are shown";
    EXPECT_EQ(style & LVS_EDITLABELS, 0) << "cells are not editable";

    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
    const std::wstring titles[] = {L"Coin Type", L"Port"};
    const std::wstring cells[4][2] = {
        {L"BTC", L"9000"}, {L"LTC", L"9001"}, {L"DCR", L"9002"}, {L"ZEC", L"9003"}};
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 4);

    RECT listClient;
    GetClientRect(list, &listClient);
    int total = 0;
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(ColumnTitle(list, c), titles[c]);
      // Wide enough for its title and every cell, with room to spare.
      int width = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0));
      total += width;
      EXPECT_GT(width, StringWidth(list, titles[c])) << c;
      for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(ItemText(list, row, c), cells[row][c]) << row << "," << c;
        EXPECT_GT(width, StringWidth(list, cells[row][c])) << row << "," << c;
      }
    }
    // Together the columns fill the table without a horizontal scroll bar.
    EXPECT_EQ(total, listClient.right);
    EXPECT_EQ(style & WS_HSCROLL, 0);

    // Rows are not chosen: selecting one shows nothing selected.
    LVITEMW select{};
    select.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    select.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select));
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED | LVIS_FOCUSED), 0);
  }));
}

TEST_F(Win32WindowTest, LabelsFollowTheTableWrappedAndWhole) {
  EXPECT_TRUE(Check([](HWND main) {
    RECT client;
    GetClientRect(main, &client);
    HWND list = Children(main, WC_LISTVIEWW).at(0);
    std::vector<HWND> labels = Children(main, L"Static");
    ASSERT_EQ(labels.size(), 3u);

    // Margined: the table starts inside the window's edges.
    RECT table = RectIn(main, list);
    EXPECT_GT(table.left, 0);
    EXPECT_EQ(table.top, table.left);
    EXPECT_EQ(table.right, client.right - table.left);
    EXPECT_GT(table.bottom - table.top, 0);

    int above = table.bottom;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(WindowText(labels[i]), kLabels[i]);
      RECT r = RectIn(main, labels[i]);
      // Padded: each child keeps a gap to the one above.
      EXPECT_GT(r.top, above) << i;
      above = r.bottom;
      EXPECT_EQ(r.left, table.left) << i;
      EXPECT_EQ(r.right, table.right) << i;

      // Tall enough for its text as it wraps at its width.
      HDC dc = GetDC(labels[i]);
      HGDIOBJ old =
          SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(labels[i], WM_GETFONT, 0, 0)));
      RECT need{0, 0, r.right - r.left, 0};
      DrawTextW(dc, kLabels[i], -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      SelectObject(dc, old);
      ReleaseDC(labels[i], dc);
      EXPECT_GE(r.bottom - r.top, need.bottom) << i;
      EXPECT_LE(need.right, r.right - r.left) << i;
    }
    // The last label ends inside the margin at the bottom.
    EXPECT_LE(above, client.bottom - table.left);
  }));
}

TEST_F(Win32WindowTest, ControlsUseTheMessageFont) {
  EXPECT_TRUE(Check([](HWND main) {
    const LOGFONTW message = MessageFont(96);
    LOGFONTW system{};
    GetObjectW(GetStockObject(SYSTEM_FONT), sizeof system, &system);
    ASSERT_NE(std::wstring(message.lfFaceName), std::wstring(system.lfFaceName));

    std::vector<HWND> controls = Children(main, L"Static");
    controls.push_back(Children(main, WC_LISTVIEWW).at(0));
    for (HWND c : controls) {
      LOGFONTW font = FontOf(c);
      EXPECT_EQ(std::wstring(font.lfFaceName), std::wstring(message.lfFaceName)) << WindowText(c);
      EXPECT_EQ(font.lfHeight, message.lfHeight) << WindowText(c);
    }
  }));
}

TEST_F(Win32WindowTest, DpiChangeTakesTheSuggestedSizeAndScalesTheFont) {
  EXPECT_TRUE(Check([](HWND main) {
    // What the system sends when the window moves to a monitor at 150 %.
    RECT before;
    GetWindowRect(main, &before);
    RECT suggested{before.left, before.top, before.left + (before.right - before.left) * 3 / 2,
                   before.top + (before.bottom - before.top) * 3 / 2};
    SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));

    RECT after;
    GetWindowRect(main, &after);
    EXPECT_EQ(after.right - after.left, suggested.right - suggested.left);
    EXPECT_EQ(after.bottom - after.top, suggested.bottom - suggested.top);

    const LOGFONTW large = MessageFont(144);
    ASSERT_GT(std::abs(large.lfHeight), std::abs(MessageFont(96).lfHeight));
    HWND list = Children(main, WC_LISTVIEWW).at(0);
    EXPECT_EQ(FontOf(list).lfHeight, large.lfHeight);
    for (HWND label : Children(main, L"Static")) {
      EXPECT_EQ(FontOf(label).lfHeight, large.lfHeight) << WindowText(label);
    }
    // The margin grows with the scaling too: 12 pixels at 100 %.
    EXPECT_EQ(RectIn(main, list).left, 18);
  }));
}

TEST_F(Win32WindowTest, CloseRequestDestroysTheWindowAndEndsTheLoop) {
  HWND closed = nullptr;
  // The loop ends by itself: the closing handler quits it.
  EXPECT_TRUE(RunWithWindow([&closed](HWND main) {
    closed = main;
    PostMessageW(main, WM_CLOSE, 0, 0);
  }));
  ASSERT_NE(closed, nullptr);
  EXPECT_FALSE(IsWindow(closed));
  EXPECT_EQ(mainWindow(), nullptr);
}

TEST_F(Win32WindowTest, SessionEndDestroysTheWindowAndEndsTheLoop) {
  HWND main = nullptr;
  bool agreed = true;
  EXPECT_TRUE(RunWithWindow([&](HWND hwnd) {
    main = hwnd;
    // As the system does it: every top-level window is asked, and then
    // every one still there is told that the session ends.
    for (HWND w : ThreadWindows()) {
      if (SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == FALSE) agreed = false;
    }
    EXPECT_FALSE(IsWindow(main)) << "the window is gone once the system has asked";
    for (HWND w : ThreadWindows()) SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  }));
  EXPECT_TRUE(agreed);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(mainWindow(), nullptr);
}

}  // namespace
}  // namespace varnel
