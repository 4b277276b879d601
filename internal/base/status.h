// Status: the outcome of an operation that can fail. Failures are values in
// this program: nothing is thrown, every caller looks at the Status it got and
// logs it or passes it on. An ok Status carries no text; an error carries the
// text that is logged for it. Ask ok(): there is deliberately no conversion
// to bool, whose meaning ("true when failed"?) a reader would have to guess.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varnel {

class Status {
 public:
  Status() = default;  // ok

  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace varnel
