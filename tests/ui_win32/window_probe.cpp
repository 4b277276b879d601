// window_probe: looks at the running program's window from another process,
// as the whole-program tests under Wine need it.
//
//   window_probe check   waits up to 30 s for a top-level window titled
//                        "Varnel" and prints one line:
//                        title=Varnel client=<w>x<h> menu=<0|1> menus=<count> dpi=<dpi>
//   window_probe close   waits for it likewise and posts it WM_CLOSE, the
//                        request a window manager's close button makes
//
// menus is -1 where the system does not let another process look into a
// window's menu (Wine keeps menus per process); the window's own test checks
// that the menu bar is empty.
//
// Exit status: 0 when the window was found, 1 when it was not, 2 for a wrong
// command line.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t kTitle[] = L"Varnel";
constexpr DWORD kWaitMs = 30000;

// The visible top-level window titled kTitle; null when none appeared in time.
HWND WaitForWindow() {
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  for (;;) {
    HWND hwnd = FindWindowW(nullptr, kTitle);
    if (hwnd != nullptr && IsWindowVisible(hwnd)) return hwnd;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(100);
  }
}

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

int Check(HWND hwnd) {
  wchar_t title[256] = {};
  GetWindowTextW(hwnd, title, 256);
  RECT client{};
  GetClientRect(hwnd, &client);
  HMENU menu = GetMenu(hwnd);
  int menus = menu != nullptr ? GetMenuItemCount(menu) : 0;
  std::printf("title=%s client=%ldx%ld menu=%d menus=%d dpi=%u\n", Utf8(title).c_str(),
              client.right - client.left, client.bottom - client.top, menu != nullptr ? 1 : 0,
              menus, GetDpiForWindow(hwnd));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 2 && std::strcmp(argv[1], "check") == 0;
  const bool close = argc == 2 && std::strcmp(argv[1], "close") == 0;
  if (!check && !close) {
    std::fprintf(stderr, "usage: window_probe check|close\n");
    return 2;
  }
  // Sizes in the window's own pixels, whatever the scaling: a DPI-unaware
  // probe would be told scaled-down figures.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HWND hwnd = WaitForWindow();
  if (hwnd == nullptr) {
    std::fprintf(stderr, "window_probe: no window titled Varnel within %lu s\n",
                 static_cast<unsigned long>(kWaitMs / 1000));
    return 1;
  }
  if (check) return Check(hwnd);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return 0;
}
