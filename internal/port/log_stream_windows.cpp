// Where a Windows program's standard error goes. The program is a GUI one, so
// it has no console of its own:
// - started with its standard error sent to a file or a pipe
//   (`varnel.exe 2> varnel.log`), the log goes there;
// - started from a console (cmd, PowerShell), it attaches to that console
//   and the log appears there;
// - started from the desktop, there is nowhere to write and the log is
//   dropped.
// The choice is made once, on the first write.
#include <windows.h>

#include <algorithm>
#include <string>

#include "internal/port/log_stream.h"

namespace varnel::port {
namespace {

// Console writes are cut into pieces of at most this many UTF-16 units.
constexpr int kConsoleChunk = 8192;

struct Stream {
  enum Kind { kNowhere, kFile, kConsole } kind = kNowhere;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

Stream Choose() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    switch (::GetFileType(err)) {
      case FILE_TYPE_DISK:
      case FILE_TYPE_PIPE:
        return {Stream::kFile, err};
      case FILE_TYPE_CHAR:
        // A console handle handed down by the parent, or a device such as NUL.
        return {IsConsole(err) ? Stream::kConsole : Stream::kFile, err};
      default:
        break;
    }
  }
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) return {Stream::kConsole, console};
  }
  return {};
}

void WriteFileAll(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr) || written == 0) return;
    data.remove_prefix(written);
  }
}

// The entries are UTF-8; the console takes UTF-16 whatever its code page.
// Bytes that are not UTF-8 (a device's garbage) show as U+FFFD.
void WriteConsoleAll(HANDLE handle, std::string_view data) {
  if (data.empty()) return;
  const int size = static_cast<int>(data.size());
  int units = ::MultiByteToWideChar(CP_UTF8, 0, data.data(), size, nullptr, 0);
  if (units <= 0) return;
  std::wstring text(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, data.data(), size, text.data(), units);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = std::min<std::size_t>(kConsoleChunk, text.size() - at);
    // A surrogate pair stays in one piece.
    if (at + n < text.size() && IS_HIGH_SURROGATE(text[at + n - 1]) && n > 1) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

}  // namespace

void WriteLogStream(std::string_view data) {
  static const Stream stream = Choose();
  switch (stream.kind) {
    case Stream::kFile:
      WriteFileAll(stream.handle, data);
      break;
    case Stream::kConsole:
      WriteConsoleAll(stream.handle, data);
      break;
    case Stream::kNowhere:
      break;
  }
}

}  // namespace varnel::port
