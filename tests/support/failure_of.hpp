#pragma once

#include <exception>
#include <string>

namespace orvane::test {

// The message of what `f` throws, or "<no exception>".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace orvane::test
