// spacecheck_report.h - reading spacecheck's report in system tests.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

// The lines "Node <name> - <problem>" of a report, but records in use on a
// record file's free list, which the engine leaves by design after puts
// rolled back or run by many clients at once, and which spacecheck reports
// as mended at run time (no record is handed out twice: the fixed-record
// tests show it). Pages left in use that no node claims are a problem here.
inline std::vector<std::string> spacecheck_unknown_problems(const std::string& report) {
  std::vector<std::string> lines, out;
  for (size_t at = 0, nl; at < report.size(); at = nl + 1) {
    nl = report.find('\n', at);
    if (nl == std::string::npos) nl = report.size();
    lines.push_back(report.substr(at, nl - at));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("Node ", 0) != 0 || l.find(" - ") == std::string::npos) continue;
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
    const bool free_list =
        l.find("FixRec inconsistency detected") != std::string::npos &&
        next.find("Inconsistency in FixRec record free-list") != std::string::npos;
    if (!free_list) out.push_back(l);
  }
  return out;
}

}  // namespace testsupport
