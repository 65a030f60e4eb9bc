#pragma once
// The service's metric names as the monitoring files use them and as the service declares them,
// so that a rule or a panel cannot name a series the service does not have.

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace testsupport {

// Every name in `text` (PromQL, or a whole rules or dashboard file) that begins as the service's
// own families do: `collector_` or `process_`.
inline std::set<std::string> ServiceMetricNames(std::string_view text) {
    std::set<std::string> names;
    const auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < text.size();) {
        if (!isNameChar(text[i]) || (i > 0 && isNameChar(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && isNameChar(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        if (word.rfind("collector_", 0) == 0 || word.rfind("process_", 0) == 0) names.emplace(word);
        i = end;
    }
    return names;
}

// Families by name with their type ("counter", "gauge", "histogram").
using MetricFamilies = std::map<std::string, std::string>;

// The families of a page in the Prometheus text format, from its TYPE lines.
inline MetricFamilies FamiliesOfPage(const std::string& page) {
    MetricFamilies families;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string hash, kind, name, type;
        if (words >> hash >> kind >> name >> type && hash == "#" && kind == "TYPE") families[name] = type;
    }
    return families;
}

// The families of the metric table in docs/operations.md: its rows "| `name` | type | ...".
inline MetricFamilies FamiliesOfDocTable(const std::string& markdown) {
    MetricFamilies families;
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t nameEnd = line.find('`', 3);
        const size_t typeStart = line.find("| ", nameEnd);
        if (nameEnd == std::string::npos || typeStart == std::string::npos) continue;
        const size_t typeEnd = line.find(" |", typeStart + 2);
        if (typeEnd == std::string::npos) continue;
        const std::string type = line.substr(typeStart + 2, typeEnd - typeStart - 2);
        if (type == "counter" || type == "gauge" || type == "histogram")
            families[line.substr(3, nameEnd - 3)] = type;
    }
    return families;
}

// Whether `name` is a series of one of the families: the family itself, or a histogram's
// `_bucket`, `_sum` or `_count`.
inline bool IsSeriesOf(const std::string& name, const MetricFamilies& families) {
    if (families.count(name) != 0) return true;
    for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto it = families.find(name.substr(0, name.size() - suffix.size()));
        if (it != families.end() && it->second == "histogram") return true;
    }
    return false;
}

}  // namespace testsupport
