// The Processes operation: the process list filtered by name, cut at the limit, sorted by case-folded name.
#include "talvane/linux/process_listing.h"

#include <algorithm>
#include <map>

#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/linux/proc_table.h"

namespace talvane::linuxos {

support::Result<std::vector<app::processInfo>> listProcesses(const support::Context& ctx, const std::string& query,
                                                             int64_t limit, bool includePath) {
  auto pids = processIDs();
  if (!pids.ok()) return pids.error();
  const std::string filter = app::lowerText(app::trimSpace(query));

  struct Entry {
    app::processInfo info;
    std::string lower, folded;
  };
  std::vector<Entry> entries;
  for (int64_t pid : *pids) {
    if (auto err = ctx.Err()) return *err;
    Entry e;
    e.info.PID = pid;
    e.info.Name = processName(pid);
    e.lower = app::lowerText(e.info.Name);
    if (!filter.empty() && e.lower.find(filter) == std::string::npos) continue;
    if (includePath) e.info.Path = executablePath(pid);
    e.folded = app::foldText(e.info.Name);
    entries.push_back(std::move(e));
    if (static_cast<int64_t>(entries.size()) >= limit) break;
  }

  // Names equal ignoring case form one group ordered by PID; groups are ordered by the
  // smallest lower-cased name among their members, which is each name's own lower case
  // unless two spellings of a group lower-case differently (rare letters such as "ſ").
  std::map<std::string, std::string> groupKey;
  for (const auto& e : entries) {
    auto [it, added] = groupKey.emplace(e.folded, e.lower);
    if (!added && e.lower < it->second) it->second = e.lower;
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.folded != b.folded) {
      const std::string& ka = groupKey.at(a.folded);
      const std::string& kb = groupKey.at(b.folded);
      return ka != kb ? ka < kb : a.folded < b.folded;
    }
    return a.info.PID < b.info.PID;
  });
  std::vector<app::processInfo> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.info));
  return out;
}

}  // namespace talvane::linuxos
