#include "internal/base/log_format.h"

#include <algorithm>
#include <charconv>

#include "internal/base/log_escape.h"

namespace varnel {

std::string_view ShortName(std::string_view file) {
  std::size_t slash = file.find_last_of('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

void AppendEntry(std::string& out, std::string_view text, std::string_view name, int line) {
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, line);
  (void)ec;  // an int always fits
  std::string_view ending;
  if (text.ends_with("\r\n")) {
    ending = "\r\n";
  } else if (text.ends_with('\n')) {
    ending = "\n";
  }
  text.remove_suffix(ending.size());
  out.append(name).append(":").append(number, end).append(": ");
  AppendEscaped(out, text);
  out.append(ending).push_back('\n');
}

Refusal Refused(std::string_view batch, std::size_t taken, std::size_t owedBytes,
                std::size_t noteEnd, std::uint64_t noteCount) {
  std::size_t end;  // where the owed part ends
  if (taken < owedBytes) {
    end = owedBytes;
  } else if (taken > 0 && batch[taken - 1] == '\n' && batch[taken] != '\n') {
    end = taken;  // it stopped between two entries
  } else if (taken > 0) {
    end = EntryEnd(batch, taken);
  } else {
    end = 0;
  }
  Refusal refusal;
  refusal.owed = batch.substr(taken, end - taken);
  if (noteCount > 0 && taken <= owedBytes) refusal.lost += noteCount;  // the note is not begun
  for (std::size_t at = std::max(end, noteEnd); at < batch.size(); at = EntryEnd(batch, at)) {
    ++refusal.lost;
  }
  return refusal;
}

}  // namespace varnel
