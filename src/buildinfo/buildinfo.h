#pragma once
// What the binary is: its version, the commit it was built from, and the releases of the client
// libraries it runs with. A leaf: anything that reports the build may include it.

#include <string>
#include <string_view>
#include <vector>

namespace buildinfo {

// The project's version in CMake.
std::string_view Version();
// The commit the binary was built from (or the id the build was given); "unknown" when neither.
std::string_view BuildId();

struct Library {
    std::string name;
    std::string version;
};
// The client libraries, each with the release that is linked: asked of the library where it can
// say, else the release it was built against.
std::vector<Library> Libraries();

}  // namespace buildinfo
