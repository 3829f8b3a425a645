/*
 * Builds two independent process lists: one from a newly made table, refreshed once and sorted by
 * pid, the other through a C callback that appends each row to the vector passed as its context.
 */
#include "process_listings.hpp"

#include <algorithm>
#include <cstring>

#include "process_identities.h"
#include "utf8.hpp"

namespace monitor {

namespace {

constexpr std::size_t kMaxNameBytes = 1024;

void append_identity(void* context, std::int32_t pid, std::int32_t ppid, std::int32_t pgid, std::int64_t start_micros,
                     const char* name) {
  auto& rows = *static_cast<std::vector<ProcessIdentity>*>(context);
  rows.push_back({pid, ppid, pgid, start_micros, utf8::lossy(std::string_view(name, std::strlen(name)))});
}

}  // namespace

std::vector<ProcessSummary> list_processes(const sampling::ProcessTableFactory& make_table) {
  auto table = make_table();
  table->refresh_all(sampling::kReadName);
  std::vector<ProcessSummary> rows;
  rows.reserve(table->count());
  table->for_each([&](const sampling::ProcessInfo& p) {
    // Pid 0 is left out here, while the identity rows keep it.
    if (p.pid == 0) return;
    std::string name = utf8::lossy(p.name);
    // Cut after the conversion, since replacing invalid bytes can lengthen the name.
    name.resize(utf8::cut(name, kMaxNameBytes).size());
    rows.push_back({p.pid, p.parent, std::move(name)});
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return rows;
}

std::vector<ProcessIdentity> list_process_identities() {
  std::vector<ProcessIdentity> rows;
  if (qm_process_identities(&rows, append_identity) != 0) rows.clear();
  return rows;
}

}  // namespace monitor
