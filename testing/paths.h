// Where tests and benchmarks find the checkout and the programs the build
// made. The paths are compiled into one small generated source, so that no
// other source's command line names an absolute path and a clone in another
// folder reuses the compile cache for everything else.
#pragma once

#include <string>
#include <string_view>

namespace norvel::testenv {

// The checkout's root.
const std::string& sourceDir();

// The checkout's testing/ folder.
inline std::string testingDir() { return sourceDir() + "/testing"; }

// The Node the build chose (cmake/node.cmake), for every test peer and
// script run with node.
const std::string& nodeProgram();

// A built program by its CMake target name; the target must be named to
// norvel_uses_programs() for the test or benchmark that runs it. Aborts on an
// unknown name.
const std::string& programPath(std::string_view target);

}  // namespace norvel::testenv
