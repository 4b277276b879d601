/*
 * Turns a profile's fixed texts into the messages a session sends. SetJob renders a canned job
 * ahead of time into two JSON halves that meet inside the quotes of the ntime, so a notify needs
 * only NtimeText's output between them. FormatReply puts the request's id into a reply. Nothing
 * here escapes JSON, so the texts passed in must already be valid where they land.
 */
#include "internal/handler/profile.h"

#include <cstdio>
#include <initializer_list>

namespace varnel::handler {

std::string FormatReply(std::string_view text, std::string_view id) {
  std::size_t at = text.find("%d");
  // A text without the placeholder comes back unchanged and the id goes unused.
  if (at == std::string_view::npos) return std::string(text);
  std::string reply;
  reply.reserve(text.size() + id.size());
  reply.append(text.substr(0, at)).append(id).append(text.substr(at + 2));
  return reply;
}

std::string NtimeText(int64_t unixSeconds, NtimeEncoding encoding) {
  auto low = static_cast<uint32_t>(static_cast<uint64_t>(unixSeconds));
  // Room for eight hex digits and the terminator. For 0x674b7b40, kNumber gives "674b7b40" and
  // kLittleEndian "407b4b67".
  char text[9];
  if (encoding == NtimeEncoding::kNumber) {
    std::snprintf(text, sizeof text, "%x", low);
  } else {
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", low & 0xff, (low >> 8) & 0xff,
                  (low >> 16) & 0xff, low >> 24);
  }
  return text;
}

namespace {

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append("\"").append(text).append("\"");
  return quoted;
}

std::string QuotedList(const std::vector<std::string_view>& texts) {
  std::string list = "[";
  for (std::string_view text : texts) {
    // A size above 1 means an element already follows the bracket; an empty list renders as "[]".
    if (list.size() > 1) list += ',';
    list += Quoted(text);
  }
  list += ']';
  return list;
}

// Builds a notify message's two halves from its rendered parameters: those
// before the ntime and those after it. `id` is the JSON of the notify's "id".
void SetNotify(Profile& profile, std::string_view id, std::initializer_list<std::string> before,
               std::initializer_list<std::string> after) {
  std::string head = "{\"id\":";
  head.append(id).append(",\"method\":\"mining.notify\",\"params\":[");
  for (const std::string& param : before) head.append(param).append(",");
  // Opens the quote around the ntime, which the tail closes first thing; the comma before it came
  // from the loop.
  head.append("\"");
  std::string tail = "\"";
  for (const std::string& param : after) tail.append(",").append(param);
  tail.append("]}");
  profile.notifyBeforeNtime = std::move(head);
  profile.notifyAfterNtime = std::move(tail);
}

const char* Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

void SetJob(Profile& profile, const StratumJob& job) {
  SetNotify(profile, job.notifyId,
            {Quoted(job.jobId), Quoted(job.prevHash), Quoted(job.part1), Quoted(job.part2),
             QuotedList(job.branch), Quoted(job.version), Quoted(job.nbits)},
            {Flag(job.cleanJobs)});
}

// Here nbits follows the ntime, while the stratum form sends it before.
void SetJob(Profile& profile, const EquihashJob& job) {
  SetNotify(profile, "null",
            {Quoted(job.jobId), Quoted(job.version), Quoted(job.prevHash), Quoted(job.merkleRoot),
             Quoted(job.reserved)},
            {Quoted(job.nbits), Flag(job.cleanJobs)});
}

}  // namespace varnel::handler
