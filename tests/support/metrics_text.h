#pragma once
// Reading a value back from a page in the Prometheus text format, for tests.

#include <optional>
#include <sstream>
#include <string>

namespace testsupport {

// The value of the series written exactly as `series` (name and labels as rendered), if present.
inline std::optional<double> MetricValue(const std::string& page, const std::string& series) {
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            try {
                return std::stod(line.substr(series.size() + 1));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace testsupport
