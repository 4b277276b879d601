// Where a Windows program's standard error goes. The program is a GUI one, so
// it has no console of its own:
// - started with its standard error sent to a file or a pipe
//   (`varnel.exe 2> varnel.log`), the log goes there;
// - started from a console (cmd, PowerShell), it attaches to that console
//   and the log appears there;
// - started from the desktop, it has neither, and each entry goes to the
//   debugger's output (OutputDebugStringW), which DebugView or a debugger
//   shows.
// The choice is made once, on the first write. Every one of these may stall
// (a pipe nobody reads, a console with text selected, a debugger that is
// slow to take a message); only the log's writer thread waits for them.
#include <windows.h>

#include <algorithm>
#include <string>

#include "internal/base/log_format.h"
#include "internal/port/log_stream.h"

namespace varnel::port {
namespace {

// Console and debugger writes take whole entries, gathered up to this many
// bytes of UTF-8 (an entry longer than that is cut between characters).
constexpr std::size_t kPieceBytes = 8192;

struct Stream {
  enum Kind { kDebugger, kFile, kConsole } kind = kDebugger;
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
    ::FreeConsole();
  }
  return {};
}

std::size_t WriteFileAll(HANDLE handle, std::string_view data) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t left = data.size() - taken;
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(handle, data.data() + taken, chunk, &written, nullptr) || written == 0) break;
    taken += written;
  }
  return taken;
}

// Where the next piece of `data` from `at` ends: after the last whole entry
// that fits in kPieceBytes, or, for a longer entry, at a character boundary.
std::size_t PieceEnd(std::string_view data, std::size_t at) {
  std::size_t end = EntryEnd(data, at);
  if (end - at > kPieceBytes) {
    end = at + kPieceBytes;
    while (end > at + 1 && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) --end;
    return end;
  }
  for (;;) {
    std::size_t next = EntryEnd(data, end);
    if (next == end || next - at > kPieceBytes) return end;
    end = next;
  }
}

// The entries are UTF-8; the console and the debugger take UTF-16 whatever
// the code page. Bytes that are not UTF-8 (a device's garbage) show as U+FFFD.
std::wstring Wide(std::string_view text) {
  std::wstring wide;
  const int size = static_cast<int>(text.size());
  int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return wide;
  wide.resize(static_cast<std::size_t>(units));
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  return wide;
}

bool WriteConsoleAll(HANDLE handle, const std::wstring& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(text.size() - at), &written,
                         nullptr) ||
        written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

// Piece by piece, so that what the console took is known in whole entries.
std::size_t WriteConsolePieces(HANDLE handle, std::string_view data) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t end = PieceEnd(data, taken);
    if (!WriteConsoleAll(handle, Wide(data.substr(taken, end - taken)))) break;
    taken = end;
  }
  return taken;
}

// One message per entry, as the debugger shows them: one row each.
std::size_t WriteDebuggerEntries(std::string_view data) {
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = PieceEnd(data, at);
    std::size_t entryEnd = EntryEnd(data, at);
    if (entryEnd - at <= kPieceBytes) end = entryEnd;
    ::OutputDebugStringW(Wide(data.substr(at, end - at)).c_str());
    at = end;
  }
  return data.size();
}

}  // namespace

void PrepareLogStream() {}

std::size_t WriteLogStream(std::string_view data) {
  static const Stream stream = Choose();
  switch (stream.kind) {
    case Stream::kFile:
      return WriteFileAll(stream.handle, data);
    case Stream::kConsole:
      return WriteConsolePieces(stream.handle, data);
    case Stream::kDebugger:
      return WriteDebuggerEntries(data);
  }
  return 0;
}

}  // namespace varnel::port
