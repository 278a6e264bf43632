#include "cli/feature_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cli/terminal_text.hpp"

namespace orvane::cli {
namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Rows of escaped cells, each column but the last padded to its widest cell
// so that the columns line up as shown; empty trailing cells are dropped.
void print_columns(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::size_t last = row.size();
    while (last > 0 && row[last - 1].empty()) --last;
    std::string line;
    for (std::size_t i = 0; i < last; ++i) {
      line += row[i];
      if (i + 1 < last) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

template <typename Item>
void print_raw_list(const std::vector<Item>& items, std::ostream& out) {
  json list = json::array();
  for (const Item& item : items) list.push_back(item.raw);
  out << terminal_json(list) << '\n';
}

// The name a person knows the item by: its title when it has one.
template <typename Item>
const std::string& shown_name(const Item& item) {
  return item.title.empty() ? item.name : item.title;
}

json contents_json(const mcp::ReadResourceResult& result) {
  json contents = json::array();
  for (const mcp::ResourceContents& content : result.contents) {
    json entry = {{"uri", content.uri}};
    if (!content.mime_type.empty()) entry["mimeType"] = content.mime_type;
    if (content.is_blob) {
      entry["blob"] = encode_base64(content.text);
    } else {
      entry["text"] = content.text;
    }
    if (!content.meta.empty()) entry["_meta"] = content.meta;
    contents.push_back(std::move(entry));
  }
  json value = {{"contents", std::move(contents)}};
  if (!result.meta.empty()) value["_meta"] = result.meta;
  return value;
}

[[noreturn]] void refuse_file(const std::string& path, const std::string& why) {
  throw UsageError("cannot write " + quoted_value(path) + ": " + why);
}

// Creates or truncates `path` (the user's name, never one from the server)
// only once the contents are there, so that a failed read leaves the file
// as it was.
void write_contents(const std::string& path, const std::vector<mcp::ResourceContents>& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) refuse_file(path, std::strerror(errno));
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  if (::isatty(fd) == 1) refuse_file(path, "it is a terminal");
  for (const mcp::ResourceContents& content : contents) {
    const char* data = content.text.data();
    std::size_t left = content.text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse_file(path, std::strerror(errno));
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  guard.fd = -1;
  if (::close(fd) != 0) refuse_file(path, std::strerror(errno));
}

// "<name:type>" for a required parameter, "[name:type]" for an optional one;
// required ones first, in the schema's order.
std::string parameter_list(const json& input_schema) {
  if (!input_schema.is_object()) return {};
  const auto properties = input_schema.find("properties");
  if (properties == input_schema.end() || !properties->is_object()) return {};
  std::vector<std::string> required;
  if (const auto list = input_schema.find("required");
      list != input_schema.end() && list->is_array()) {
    for (const json& name : *list) {
      if (name.is_string() && properties->contains(name.get<std::string>())) {
        required.push_back(name.get<std::string>());
      }
    }
  }
  const auto shown = [&properties](const std::string& name) {
    std::string text = terminal_line(name);
    std::string types;
    for (const std::string& type : schema_types((*properties)[name])) {
      types += (types.empty() ? "" : "|") + type;
    }
    if (!types.empty()) text += ":" + terminal_line(types);
    return text;
  };
  std::string list;
  for (const std::string& name : required) list += (list.empty() ? "<" : " <") + shown(name) + ">";
  for (const auto& [name, property] : properties->items()) {
    if (std::find(required.begin(), required.end(), name) != required.end()) continue;
    list += (list.empty() ? "[" : " [") + shown(name) + "]";
  }
  return list;
}

const mcp::ToolDefinition& find_tool(const std::vector<mcp::ToolDefinition>& tools,
                                     const std::string& name) {
  const auto it =
      std::find_if(tools.begin(), tools.end(),
                   [&name](const mcp::ToolDefinition& tool) { return tool.name == name; });
  if (it == tools.end()) throw UnknownName("the server lists no tool named " + quoted_value(name));
  return *it;
}

std::string argument_list(const mcp::Prompt& prompt) {
  std::string list;
  for (const mcp::PromptArgument& argument : prompt.arguments) {
    const std::string name = terminal_line(argument.name);
    list += (list.empty() ? "" : " ") + (argument.required ? "<" + name + ">" : "[" + name + "]");
  }
  return list;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[value >> 18 & 63];
    text += kAlphabet[value >> 12 & 63];
    text += kAlphabet[value >> 6 & 63];
    text += kAlphabet[value & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0U);
    text += kAlphabet[value >> 18 & 63];
    text += kAlphabet[value >> 12 & 63];
    text += two ? kAlphabet[value >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

void print_tools(mcp::MCPClient& client, bool as_json, std::ostream& out) {
  const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
  if (as_json) return print_raw_list(tools, out);
  std::vector<std::vector<std::string>> rows;
  bool any_parameters = false;
  for (const mcp::ToolDefinition& tool : tools) {
    rows.push_back({terminal_line(tool.name), parameter_list(tool.input_schema),
                    terminal_line(first_line(tool.description))});
    any_parameters = any_parameters || !rows.back()[1].empty();
  }
  if (!any_parameters) {
    for (auto& row : rows) row.erase(row.begin() + 1);
  }
  print_columns(rows, out);
}

void print_tool(mcp::MCPClient& client, const std::string& name, bool as_json, std::ostream& out) {
  const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
  const mcp::ToolDefinition& tool = find_tool(tools, name);
  if (as_json) {
    out << terminal_json(tool.raw) << '\n';
    return;
  }
  out << terminal_line(tool.name);
  if (!tool.title.empty()) out << " (" << terminal_line(tool.title) << ")";
  out << '\n';
  if (!tool.description.empty()) out << terminal_text(tool.description) << '\n';
  const std::string parameters = parameter_list(tool.input_schema);
  if (!parameters.empty()) out << "\nParameters: " << parameters << '\n';
  out << "\nInput schema:\n" << terminal_json(tool.input_schema) << '\n';
  out << "\nOutput schema:\n"
      << (tool.output_schema.is_null() ? std::string("none") : terminal_json(tool.output_schema))
      << '\n';
}

void print_resources(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                     std::ostream& out) {
  const std::vector<mcp::Resource> resources =
      client.list_all_resources(mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (as_json) return print_raw_list(resources, out);
  std::vector<std::vector<std::string>> rows;
  for (const mcp::Resource& resource : resources) {
    rows.push_back({terminal_line(resource.uri), terminal_line(shown_name(resource)),
                    terminal_line(first_line(resource.description))});
  }
  print_columns(rows, out);
}

void print_templates(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                     std::ostream& out) {
  const std::vector<mcp::ResourceTemplate> templates =
      client.list_all_resource_templates(mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (as_json) return print_raw_list(templates, out);
  std::vector<std::vector<std::string>> rows;
  for (const mcp::ResourceTemplate& item : templates) {
    rows.push_back({terminal_line(item.uri_template), terminal_line(shown_name(item)),
                    terminal_line(first_line(item.description))});
  }
  print_columns(rows, out);
}

void read_resource(mcp::MCPClient& client, const std::string& uri, const std::string& output_file,
                   bool as_json, const CommandBounds& bounds, std::ostream& out) {
  const mcp::ReadResourceResult result =
      client.read_resource(uri, mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (!output_file.empty()) write_contents(output_file, result.contents);
  if (as_json) {
    out << terminal_json(contents_json(result)) << '\n';
    return;
  }
  if (!output_file.empty()) return;
  std::size_t binary_bytes = 0;
  std::size_t binary_parts = 0;
  std::string mime_type;
  for (const mcp::ResourceContents& content : result.contents) {
    if (!content.is_blob) continue;
    ++binary_parts;
    binary_bytes += content.text.size();
    if (mime_type.empty()) mime_type = content.mime_type;
  }
  if (binary_parts > 0) {
    throw UsageError("the resource holds binary contents (" + std::to_string(binary_bytes) +
                     " bytes in " + std::to_string(binary_parts) + " part" +
                     (binary_parts == 1 ? "" : "s") + (mime_type.empty() ? "" : ", " + mime_type) +
                     "): write them to a file with -o FILE, or see them as base64 with --json");
  }
  for (const mcp::ResourceContents& content : result.contents) {
    out << terminal_text(content.text);
    if (content.text.empty() || content.text.back() != '\n') out << '\n';
  }
}

void print_prompts(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                   std::ostream& out) {
  const std::vector<mcp::Prompt> prompts =
      client.list_all_prompts(mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (as_json) return print_raw_list(prompts, out);
  std::vector<std::vector<std::string>> rows;
  for (const mcp::Prompt& prompt : prompts) {
    rows.push_back({terminal_line(prompt.name), argument_list(prompt),
                    terminal_line(first_line(prompt.description))});
  }
  print_columns(rows, out);
}

void print_prompt(mcp::MCPClient& client, const std::string& name,
                  const std::map<std::string, std::string>& arguments, bool as_json,
                  const CommandBounds& bounds, std::ostream& out) {
  const mcp::GetPromptResult result =
      client.get_prompt(name, arguments, mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (as_json) {
    out << terminal_json(result.raw) << '\n';
    return;
  }
  for (const mcp::PromptMessage& message : result.messages) {
    out << terminal_line(message.role) << ": " << content_text(message.content) << '\n';
  }
}

void print_completions(mcp::MCPClient& client, const Options& options,
                       const std::map<std::string, std::string>& context,
                       const CommandBounds& bounds, std::ostream& out, std::ostream& notes) {
  const mcp::CompletionReference ref =
      options.complete_resource ? mcp::CompletionReference::resource_template(options.name)
                                : mcp::CompletionReference::prompt(options.name);
  const mcp::CompleteResult result =
      client.complete(ref, options.complete_argument, options.complete_value, context,
                      mcp::CallOptions{bounds.deadline, bounds.cancel});
  if (options.json_output) {
    out << terminal_json(result.raw) << '\n';
    return;
  }
  for (const std::string& value : result.values) out << terminal_line(value) << '\n';
  if (result.has_more || (result.total && *result.total > std::ssize(result.values))) {
    notes << "orvane-mcp: the server has more values"
          << (result.total ? " (" + std::to_string(*result.total) + " in all)" : std::string())
          << '\n';
  }
}

namespace {

// The bytes that standard base64 text stands for, without decoding it.
std::size_t base64_size(const std::string& text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1) -
         (text.size() % 4 == 0 ? padding : 0);
}

std::string bytes_text(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// "[WHAT, DETAIL, ...]" with the empty details left out.
std::string bracketed(const std::string& what, std::initializer_list<std::string> details) {
  std::string text = "[" + what;
  for (const std::string& detail : details) {
    if (!detail.empty()) text += ", " + detail;
  }
  return text + "]";
}

}  // namespace

std::string content_text(const mcp::ContentBlock& block) {
  switch (block.kind) {
    case mcp::ContentKind::Text:
      return terminal_text(block.text);
    case mcp::ContentKind::Image:
    case mcp::ContentKind::Audio:
      return bracketed(std::string(block.kind == mcp::ContentKind::Image ? "image" : "audio") +
                           (block.mime_type.empty() ? "" : " " + terminal_line(block.mime_type)),
                       {bytes_text(base64_size(block.data))});
    case mcp::ContentKind::ResourceLink:
      if (block.link) {
        const mcp::Resource& link = *block.link;
        return bracketed(
            "resource link " + terminal_line(link.uri),
            {link.name.empty() ? "" : "name " + terminal_line(link.name),
             terminal_line(link.mime_type),
             // A size below zero is no size.
             link.size && *link.size >= 0 ? bytes_text(static_cast<std::size_t>(*link.size)) : ""});
      }
      break;
    case mcp::ContentKind::EmbeddedResource:
      if (block.resource) {
        const mcp::ResourceContents& resource = *block.resource;
        if (resource.is_blob) {
          return bracketed("resource " + terminal_line(resource.uri),
                           {terminal_line(resource.mime_type), bytes_text(resource.text.size())});
        }
        return bracketed("resource " + terminal_line(resource.uri),
                         {terminal_line(resource.mime_type)}) +
               "\n" + terminal_text(resource.text);
      }
      break;
    case mcp::ContentKind::Unknown:
      break;
  }
  return terminal_json(block.raw);
}

std::string tool_result_text(const mcp::CallToolResult& result) {
  if (!result.blocks.empty()) {
    std::string text;
    for (const mcp::ContentBlock& block : result.blocks) {
      if (!text.empty()) text += '\n';
      text += content_text(block);
    }
    return text;
  }
  if (!result.structured_content.is_null()) return terminal_json(result.structured_content);
  return terminal_json(result.raw);
}

}  // namespace orvane::cli
