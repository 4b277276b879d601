#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace varnel {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::string_view ShortName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view text, const char* file, int line) {
  std::string entry;
  std::string_view name = ShortName(file);
  std::string number = std::to_string(line);
  entry.reserve(name.size() + number.size() + text.size() + 4);
  entry.append(name).append(":").append(number).append(": ").append(text).append("\n");

  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    Sink()(entry);
  } else {
    WriteAll(STDERR_FILENO, entry);
  }
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace varnel
