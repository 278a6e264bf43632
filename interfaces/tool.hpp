#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane {

struct ToolSpec {
  std::string name;
  std::string description;
  json parameters;  // JSON Schema of the arguments
};

class ORVANE_API Tool {
 public:
  virtual ~Tool();
  virtual ToolSpec get_definition() const = 0;
  virtual std::string execute(const json& arguments) = 0;
  virtual std::string get_name() const = 0;
};

// A tool whose work is a coroutine; the blocking execute runs it to completion
// on a private context of the calling thread.
class ORVANE_API AsyncTool : public Tool {
 public:
  std::string execute(const json& arguments) override;
  virtual asio::awaitable<std::string, asio::any_io_executor> execute_async(
      const json& arguments) = 0;
};

}  // namespace orvane
