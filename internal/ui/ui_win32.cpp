// The window toolkit on Windows: our own small layer over Win32 and the
// Common Controls (ListView, static labels), behind the same interface as the
// GTK one.
//
// Controls other than the window are plain records until they are placed in
// a window: only then are their child windows made, with the window as their
// parent, so that every notification (the ListView's requests for its cells)
// goes to our window procedure. The vertical box has no window of its own: it
// lays its children out in the window's client area.
//
// Besides the program's windows the toolkit keeps one hidden top-level
// window of its own. Work queued with QueueMain is posted to it, and it
// answers the system's questions before a log-off or shut-down
// (WM_QUERYENDSESSION, WM_ENDSESSION): the should-quit handler destroys the
// program's window, so the answer and the end of the loop cannot depend on
// that window. It is not a message-only window, since those are not sent the
// session messages.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ui/ui.h"

namespace varnel::ui {

namespace {

// Space kept around a margined window's content and between a padded box's
// children, in pixels at 100 % scaling (96 DPI).
constexpr int kWindowMargin = 12;
constexpr int kBoxPadding = 6;
// Room left beside a column's widest text: the ListView's own text margins.
constexpr int kColumnTextMargin = 16;

constexpr wchar_t kWindowClass[] = L"VarnelWindow";
constexpr wchar_t kToolkitClass[] = L"VarnelToolkit";
// Posted to the toolkit's window for each piece of work QueueMain was given.
constexpr UINT kRunQueued = WM_APP + 1;

constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kWindowExStyle = 0;

int Scale(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The system's message font (the one dialogs and message boxes use) at dpi.
HFONT NewMessageFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    // Systems without the per-DPI query give the metrics at the system's DPI.
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      return nullptr;
    }
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                            static_cast<int>(GetDpiForSystem()));
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

}  // namespace

class Control {
 public:
  Control() = default;
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Makes the control's child windows in top (a box: its children's).
  virtual void Realize(Window* top) { this->top = top; }
  // Forgets the control's child windows, which the system has destroyed
  // with their top-level window.
  virtual void Forget() { top = nullptr; }
  // Destroys the control's child windows.
  virtual void DestroyHandles() {}
  // The height the control needs when it is width pixels wide.
  virtual int PreferredHeight(int width) = 0;
  // Gives the control its place in the top-level window's client area.
  virtual void Place(int x, int y, int width, int height) = 0;
  virtual void SetFont(HFONT font) = 0;
  virtual void Show() {}
  // A notification from the control's window (WM_NOTIFY).
  virtual LRESULT Notify(NMHDR*) { return 0; }
  // Takes a child of this one out (the child is being destroyed).
  virtual void Remove(Control*) {}

  Control* parent = nullptr;  // the box or window holding this control
  Window* top = nullptr;      // the window it is shown in; null until placed in one
};

// A control that is one child window.
class ChildControl : public Control {
 public:
  ~ChildControl() override { DestroyHandles(); }
  void Forget() override {
    hwnd = nullptr;
    Control::Forget();
  }
  void DestroyHandles() override {
    if (hwnd != nullptr) DestroyWindow(hwnd);
    hwnd = nullptr;
  }
  void Place(int x, int y, int width, int height) override {
    if (hwnd != nullptr) MoveWindow(hwnd, x, y, width, height, TRUE);
  }
  void SetFont(HFONT font) override {
    if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  void Show() override {
    if (hwnd != nullptr) ShowWindow(hwnd, SW_SHOW);
  }

 protected:
  // Makes the child window and ties it to this record.
  void Make(Window* top, DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style);

  HWND hwnd = nullptr;
};

class Window : public Control {
 public:
  Window(int width, int height) : width(width), height(height) {}
  ~Window() override {
    if (ownsFont) DeleteObject(font);
  }

  int PreferredHeight(int) override { return 0; }
  void Place(int, int, int, int) override {}
  void SetFont(HFONT) override {}
  void Remove(Control* c) override {
    if (child == c) child = nullptr;
  }

  // The outer size that gives a content area of width by height at 100 %
  // scaling, at dpi.
  SIZE OuterSize(UINT dpi) const {
    RECT r{0, 0, Scale(width, dpi), Scale(height, dpi)};
    AdjustWindowRectExForDpi(&r, kWindowStyle, menu != nullptr, kWindowExStyle, dpi);
    return {r.right - r.left + frameCorrection.cx, r.bottom - r.top + frameCorrection.cy};
  }

  // Sizes the window for its content area. Where the menu bar that is drawn
  // is not the one line AdjustWindowRectEx counts (an empty one takes no
  // height on some systems, Wine among them), the difference is made good,
  // so that the content area is the size asked all the same.
  void FitContent() {
    SIZE outer = OuterSize(dpi);
    for (int pass = 0; pass < 2; ++pass) {
      SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      RECT client;
      GetClientRect(hwnd, &client);
      const int dx = Scale(width, dpi) - client.right;
      const int dy = Scale(height, dpi) - client.bottom;
      if (dx == 0 && dy == 0) break;
      outer.cx += dx;
      outer.cy += dy;
      frameCorrection = {frameCorrection.cx + dx, frameCorrection.cy + dy};
    }
  }

  // Takes the message font at the window's DPI for every control in it.
  void RemakeFont() {
    HFONT made = NewMessageFont(dpi);
    HFONT old = ownsFont ? font : nullptr;
    ownsFont = made != nullptr;
    font = made != nullptr ? made : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if (child != nullptr) child->SetFont(font);
    if (old != nullptr) DeleteObject(old);
  }

  // Lays the content out in the client area.
  void Layout() {
    if (hwnd == nullptr || child == nullptr) return;
    RECT client;
    GetClientRect(hwnd, &client);
    int m = margined ? Scale(kWindowMargin, dpi) : 0;
    child->Place(m, m, std::max(0, static_cast<int>(client.right) - 2 * m),
                 std::max(0, static_cast<int>(client.bottom) - 2 * m));
  }

  // The window's contents go with it: the system has destroyed their windows.
  void DropContents() {
    if (child == nullptr) return;
    child->Forget();
    delete child;
    child = nullptr;
  }

  HWND hwnd = nullptr;
  HMENU menu = nullptr;
  int width;
  int height;
  UINT dpi = 96;
  // What the drawn frame takes beyond AdjustWindowRectEx's figure (FitContent).
  SIZE frameCorrection{0, 0};
  HFONT font = nullptr;
  bool ownsFont = false;
  bool margined = false;
  bool shown = false;
  Control* child = nullptr;
  bool (*onClosing)(Window*, void*) = nullptr;
  void* onClosingData = nullptr;
};

void ChildControl::Make(Window* top, DWORD exStyle, const wchar_t* cls, const wchar_t* text,
                        DWORD style) {
  Control::Realize(top);
  hwnd = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, top->hwnd,
                         nullptr, Instance(), nullptr);
  if (hwnd == nullptr) return;
  // The record, for the notifications the window passes on to it.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetFont(top->font);
}

class Box : public Control {
 public:
  ~Box() override {
    for (const Child& c : children) delete c.control;
  }

  void Realize(Window* top) override {
    Control::Realize(top);
    for (const Child& c : children) c.control->Realize(top);
  }
  void Forget() override {
    for (const Child& c : children) c.control->Forget();
    Control::Forget();
  }
  void DestroyHandles() override {
    for (const Child& c : children) c.control->DestroyHandles();
  }
  void SetFont(HFONT font) override {
    for (const Child& c : children) c.control->SetFont(font);
  }
  void Show() override {
    for (const Child& c : children) c.control->Show();
  }
  void Remove(Control* control) override {
    std::erase_if(children, [control](const Child& c) { return c.control == control; });
  }

  int Padding() const { return padded && top != nullptr ? Scale(kBoxPadding, top->dpi) : 0; }

  int PreferredHeight(int width) override {
    int total = 0;
    for (const Child& c : children) total += c.control->PreferredHeight(width);
    if (!children.empty()) total += Padding() * static_cast<int>(children.size() - 1);
    return total;
  }

  // Children top to bottom at their own height; the stretchy ones share
  // what the others leave free.
  void Place(int x, int y, int width, int height) override {
    if (children.empty()) return;
    const int padding = Padding();
    std::vector<int> heights(children.size(), 0);
    int free = height - padding * static_cast<int>(children.size() - 1);
    int stretchy = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i].stretchy) {
        ++stretchy;
      } else {
        heights[i] = children[i].control->PreferredHeight(width);
        free -= heights[i];
      }
    }
    free = std::max(free, 0);
    for (size_t i = 0, seen = 0; i < children.size(); ++i) {
      if (!children[i].stretchy) continue;
      ++seen;
      // The last stretchy child takes the remainder of the division.
      heights[i] = free / stretchy + (static_cast<int>(seen) == stretchy ? free % stretchy : 0);
    }
    for (size_t i = 0; i < children.size(); ++i) {
      children[i].control->Place(x, y, width, heights[i]);
      y += heights[i] + padding;
    }
  }

  struct Child {
    Control* control;
    bool stretchy;
  };
  std::vector<Child> children;
  bool padded = false;
};

class Label : public ChildControl {
 public:
  explicit Label(std::wstring text) : text(std::move(text)) {}

  void Realize(Window* top) override {
    // SS_LEFT wraps at spaces; SS_NOPREFIX shows '&' as it is.
    Make(top, 0, L"STATIC", text.c_str(), SS_LEFT | SS_NOPREFIX);
  }

  // The height of the text wrapped as the label wraps it at width.
  int PreferredHeight(int width) override {
    if (hwnd == nullptr) return 0;
    HDC dc = GetDC(hwnd);
    auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
    RECT r{0, 0, std::max(width, 1), 0};
    DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return r.bottom - r.top;
  }

  std::wstring text;
};

class TableModel {
 public:
  explicit TableModel(TableModelHandler* handler) : handler(handler) {}
  TableModelHandler* handler;
};

class Table : public ChildControl {
 public:
  explicit Table(TableModel* model) : model(model) {}

  void Realize(Window* top) override {
    // Owner data: the ListView keeps no cells and asks for each one when it
    // draws it (LVN_GETDISPINFO). The header stays, but sorts nothing.
    Make(top, WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
         WS_TABSTOP | LVS_REPORT | LVS_NOSORTHEADER | LVS_OWNERDATA);
    if (hwnd == nullptr) return;
    ListView_SetExtendedListViewStyle(hwnd, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    // Rows are not chosen: the selected and focused states are ours to
    // tell (LVN_GETDISPINFO), and they are never set, so no row is shown
    // selected.
    ListView_SetCallbackMask(hwnd, LVIS_SELECTED | LVIS_FOCUSED);
    for (size_t i = 0; i < columns.size(); ++i) InsertColumn(i);
    SendMessageW(hwnd, LVM_SETITEMCOUNT, static_cast<WPARAM>(model->handler->NumRows(model)), 0);
  }

  void InsertColumn(size_t i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_FMT | LVCF_SUBITEM;
    column.fmt = LVCFMT_LEFT;
    column.pszText = columns[i].name.data();
    column.iSubItem = static_cast<int>(i);
    SendMessageW(hwnd, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }

  int PreferredHeight(int) override {
    if (hwnd == nullptr) return 0;
    DWORD size = ListView_ApproximateViewRect(hwnd, -1, -1, -1);
    return HIWORD(size);
  }

  void Place(int x, int y, int width, int height) override {
    ChildControl::Place(x, y, width, height);
    SizeColumns();
  }

  // Each column is as wide as its title or its widest cell, and the last
  // one also fills what the others leave of the table's width.
  void SizeColumns() {
    if (hwnd == nullptr || columns.empty()) return;
    const int rows = model->handler->NumRows(model);
    const int margin = Scale(kColumnTextMargin, top->dpi);
    RECT client;
    GetClientRect(hwnd, &client);
    int left = client.right;
    for (size_t i = 0; i < columns.size(); ++i) {
      int widest = TextWidth(columns[i].name);
      for (int row = 0; row < rows; ++row) {
        TableValue* v = model->handler->CellValue(model, row, columns[i].modelColumn);
        widest = std::max(widest, TextWidth(Wide(TableValueString(v))));
        FreeTableValue(v);
      }
      int w = widest + margin;
      if (i + 1 == columns.size()) w = std::max(w, left);
      left -= w;
      SendMessageW(hwnd, LVM_SETCOLUMNWIDTH, i, MAKELPARAM(w, 0));
    }
  }

  int TextWidth(const std::wstring& text) {
    return static_cast<int>(
        SendMessageW(hwnd, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
  }

  LRESULT Notify(NMHDR* n) override {
    // Typing in the table looks for a row starting with the text typed; no
    // row is ever chosen, so none is found.
    if (n->code == LVN_ODFINDITEMW) return -1;
    if (n->code != LVN_GETDISPINFOW) return 0;
    LVITEMW& item = reinterpret_cast<NMLVDISPINFOW*>(n)->item;
    if ((item.mask & LVIF_STATE) != 0) item.state = 0;
    const bool known = item.iSubItem >= 0 && static_cast<size_t>(item.iSubItem) < columns.size() &&
                       item.iItem >= 0 && item.iItem < model->handler->NumRows(model);
    if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0) {
      std::wstring text;
      if (known) {
        TableValue* v = model->handler->CellValue(
            model, item.iItem, columns[static_cast<size_t>(item.iSubItem)].modelColumn);
        text = Wide(TableValueString(v));
        FreeTableValue(v);
      }
      size_t n = std::min(text.size(), static_cast<size_t>(item.cchTextMax - 1));
      std::copy_n(text.data(), n, item.pszText);
      item.pszText[n] = L'\0';
    }
    return 0;
  }

  struct Column {
    std::wstring name;
    int modelColumn;
  };
  TableModel* model;
  std::vector<Column> columns;
};

namespace {

HWND toolkitWindow = nullptr;

// Work queued before the toolkit's window existed, and work posted since;
// each entry has one kRunQueued message on its way.
struct Queued {
  void (*f)(void*);
  void* data;
};
std::mutex queuedMutex;
std::deque<Queued> queued;

bool (*shouldQuit)(void*) = nullptr;
void* shouldQuitData = nullptr;
// The should-quit handler agreed to the session's end in this round.
bool sessionEndAgreed = false;

LRESULT CALLBACK ToolkitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case kRunQueued: {
      Queued q;
      {
        std::lock_guard lock(queuedMutex);
        if (queued.empty()) return 0;
        q = queued.front();
        queued.pop_front();
      }
      q.f(q.data);
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Asked once per process and round, whichever window the system asks
      // first; the program's own windows leave the answer to this one.
      sessionEndAgreed = shouldQuit == nullptr || shouldQuit(shouldQuitData);
      return sessionEndAgreed ? TRUE : FALSE;
    case WM_ENDSESSION:
      // The session ends (wParam TRUE), or it goes on after the program
      // agreed to quit and its window is gone: either way the loop ends.
      if (wParam != FALSE || sessionEndAgreed) Quit();
      sessionEndAgreed = false;
      return 0;
    case WM_CLOSE:
      return 0;  // lives as long as the toolkit
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

Window* WindowOf(HWND hwnd) {
  return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* w = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    w->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  Window* w = WindowOf(hwnd);
  if (w == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_CLOSE:
      if (w->onClosing == nullptr || w->onClosing(w, w->onClosingData)) DestroyWindow(hwnd);
      return 0;
    case WM_SIZE:
      w->Layout();
      return 0;
    case WM_GETMINMAXINFO:
      // Never narrower than the width asked for.
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize.x = w->OuterSize(w->dpi).cx;
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale changed: the
      // system suggests the rectangle that keeps the window's size in
      // points; fonts and spacing follow the new DPI.
      w->dpi = LOWORD(wParam);
      w->RemakeFont();
      const RECT* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      w->Layout();
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (wParam == SPI_SETNONCLIENTMETRICS) {
        w->RemakeFont();
        w->Layout();
      }
      break;
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<NMHDR*>(lParam);
      // Only the toolkit's own controls are the window's children.
      if (auto* c = reinterpret_cast<Control*>(GetWindowLongPtrW(n->hwndFrom, GWLP_USERDATA))) {
        return c->Notify(n);
      }
      break;
    }
    case WM_QUERYENDSESSION:
      return TRUE;  // the toolkit's window asks the should-quit handler
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      w->DropContents();
      delete w;
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The executable's first icon, the one Explorer shows for it; the system's
// application icon when it has none.
HICON ProgramIcon(int sizeMetric) {
  struct First {
    std::wstring name;  // empty: none found
    WORD id = 0;
  } first;
  EnumResourceNamesW(
      Instance(), RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR p) -> BOOL {
        auto* f = reinterpret_cast<First*>(p);
        if (IS_INTRESOURCE(name)) {
          f->id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        } else {
          f->name = name;
        }
        return FALSE;  // the first is enough
      },
      reinterpret_cast<LONG_PTR>(&first));
  const wchar_t* name = first.id != 0 ? MAKEINTRESOURCEW(first.id) : first.name.c_str();
  HANDLE icon = nullptr;
  if (first.id != 0 || !first.name.empty()) {
    int size = GetSystemMetrics(sizeMetric);
    icon = LoadImageW(Instance(), name, IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED);
  }
  return icon != nullptr ? static_cast<HICON>(icon) : LoadIconW(nullptr, IDI_APPLICATION);
}

const char* InitError(const char* what) {
  std::string text = what;
  wchar_t* reason = nullptr;
  DWORD code = GetLastError();
  if (code != 0 &&
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&reason), 0, nullptr) != 0) {
    int n = WideCharToMultiByte(CP_UTF8, 0, reason, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(std::max(n, 1)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, reason, -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize(std::strlen(utf8.c_str()));
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
    text += ": " + utf8;
    LocalFree(reason);
  }
  return strdup(text.c_str());
}

bool RegisterWindowClass(const wchar_t* name, WNDPROC proc, HICON icon, HICON smallIcon) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = proc;
  cls.hInstance = Instance();
  cls.hIcon = icon;
  cls.hIconSm = smallIcon;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The face colour, which the static labels are drawn on too.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = name;
  return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

const char* Init() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  if (!InitCommonControlsEx(&controls)) return InitError("cannot start the common controls");
  if (!RegisterWindowClass(kWindowClass, WindowProc, ProgramIcon(SM_CXICON),
                           ProgramIcon(SM_CXSMICON)) ||
      !RegisterWindowClass(kToolkitClass, ToolkitProc, nullptr, nullptr)) {
    return InitError("cannot register the window classes");
  }
  if (toolkitWindow != nullptr) return nullptr;
  // Top-level and never shown, so that the system asks it before a log-off.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kToolkitClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, Instance(), nullptr);
  if (hwnd == nullptr) return InitError("cannot make the toolkit's window");
  std::lock_guard lock(queuedMutex);
  toolkitWindow = hwnd;
  for (size_t i = 0; i < queued.size(); ++i) PostMessageW(hwnd, kRunQueued, 0, 0);
  return nullptr;
}

void FreeInitError(const char* err) { std::free(const_cast<char*>(err)); }

void OnShouldQuit(bool (*f)(void*), void* data) {
  shouldQuit = f;
  shouldQuitData = data;
}

void QueueMain(void (*f)(void*), void* data) {
  std::lock_guard lock(queuedMutex);
  queued.push_back({f, data});
  if (toolkitWindow != nullptr) PostMessageW(toolkitWindow, kRunQueued, 0, 0);
}

void Main() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Quit() { PostQuitMessage(0); }

void ControlShow(Control* c) {
  auto* w = dynamic_cast<Window*>(c);
  if (w == nullptr) {
    c->Show();
    return;
  }
  // The first time as the program was started to show it (normal, or
  // minimised from a shortcut so set).
  ShowWindow(w->hwnd, w->shown ? SW_SHOW : SW_SHOWDEFAULT);
  w->shown = true;
  UpdateWindow(w->hwnd);
}

void ControlDestroy(Control* c) {
  if (auto* w = dynamic_cast<Window*>(c)) {
    DestroyWindow(w->hwnd);  // WM_NCDESTROY takes the record and its contents
    return;
  }
  Window* top = c->top;
  if (c->parent != nullptr) c->parent->Remove(c);
  c->DestroyHandles();
  delete c;
  if (top != nullptr) top->Layout();
}

Window* NewWindow(const std::string& title, int width, int height, bool hasMenubar) {
  auto* w = new Window(width, height);
  CreateWindowExW(kWindowExStyle, kWindowClass, Wide(title).c_str(), kWindowStyle, CW_USEDEFAULT,
                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, Instance(), w);
  if (w->hwnd == nullptr) {
    delete w;
    return nullptr;
  }
  // An empty menu bar: a strip with no menus in it.
  if (hasMenubar) {
    w->menu = CreateMenu();
    SetMenu(w->hwnd, w->menu);
  }
  w->dpi = GetDpiForWindow(w->hwnd);
  w->RemakeFont();
  w->FitContent();
  return w;
}

void WindowOnClosing(Window* w, bool (*f)(Window*, void*), void* data) {
  w->onClosing = f;
  w->onClosingData = data;
}

void WindowSetChild(Window* w, Control* child) {
  if (w->child != nullptr) ControlDestroy(w->child);
  w->child = child;
  child->parent = w;
  child->Realize(w);
  w->Layout();
}

void WindowSetMargined(Window* w, bool margined) {
  w->margined = margined;
  w->Layout();
}

Box* NewVerticalBox() { return new Box; }

void BoxAppend(Box* b, Control* child, bool stretchy) {
  b->children.push_back({child, stretchy});
  child->parent = b;
  if (b->top != nullptr) {
    child->Realize(b->top);
    b->top->Layout();
  }
}

void BoxSetPadded(Box* b, bool padded) {
  b->padded = padded;
  if (b->top != nullptr) b->top->Layout();
}

Label* NewLabel(const std::string& text) { return new Label(Wide(text)); }

TableModel* NewTableModel(TableModelHandler* h) { return new TableModel(h); }

Table* NewTable(const TableParams& params) { return new Table(params.model); }

void TableAppendTextColumn(Table* t, const std::string& name, int textModelColumn, int) {
  t->columns.push_back({Wide(name), textModelColumn});
  if (t->top == nullptr) return;
  t->InsertColumn(t->columns.size() - 1);
  t->top->Layout();
}

Control* AsControl(Window* w) { return w; }
Control* AsControl(Box* b) { return b; }
Control* AsControl(Label* l) { return l; }
Control* AsControl(Table* t) { return t; }

}  // namespace varnel::ui
