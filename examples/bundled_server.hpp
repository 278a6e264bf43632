#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The command line of the example server built next to the running example,
// or the command line given to the example.
inline std::vector<std::string> server_command(int argc, char** argv) {
  if (argc > 1) return {argv + 1, argv + argc};
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return {(here / "example_server").string()};
}
