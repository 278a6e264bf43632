/*
 * Turns parsed JSON messages of the Model Context Protocol into typed values, and holds the error
 * types that go with them. Each from_json first insists on an object, then pulls members through
 * small shared readers that settle what absent, null and wrongly typed mean, and composite results
 * call the from_json of their parts. A shape that breaks these rules ends in
 * std::invalid_argument, and base64 data over its limit in std::length_error; both pass up through
 * the enclosing from_json, except where content_blocks catches them. Results that have a raw field
 * fill it with a copy of the whole source object, so members not read here stay reachable. The
 * functions share no mutable state, so the only orders that matter are those inside one function.
 */
#include "interfaces/mcp_types.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace orvane::mcp {
namespace {

// Called before any member lookup: find() on a JSON value that is not an object just returns
// end(), so without this check an array or number would pass as an object with all its optional
// members absent.
const json& require_object(const json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + " must be a JSON object");
  return j;
}

// Reads an optional string member; a present member of another type is an error.
std::string optional_string(const json& j, const char* key) {
  auto it = j.find(key);
  // An explicit null counts as absent, and both give an empty string, so a caller cannot tell them
  // from a member that was sent as "".
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a string");
  return it->get<std::string>();
}

std::string required_string(const json& j, const char* key) {
  auto it = j.find(key);
  // Null is no string, so here it fails just as a missing member does. An empty string is
  // accepted.
  if (it == j.end() || !it->is_string())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Copies an optional object member into `out`, leaving the default when absent.
void optional_object(const json& j, const char* key, json& out) {
  auto it = j.find(key);
  // Returning without touching `out` is what preserves the default that the field's own type gave
  // it.
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be an object");
  out = *it;
}

void optional_array(const json& j, const char* key, json& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be an array");
  out = *it;
}

// Only an absent or null cursor gives nullopt. An empty string comes back as a cursor, so callers
// must test whether the optional is set and not whether the text is empty.
std::optional<std::string> optional_cursor(const json& j) {
  auto it = j.find("nextCursor");
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument("member \"nextCursor\" must be a string");
  return it->get<std::string>();
}

// A number the conversion to int64 is defined for.
bool fits_int64(const json& value) {
  // Must precede the is_number_integer() test, which is also true for unsigned values.
  // 9223372036854775807 passes here, while 9223372036854775808 is refused because it would turn
  // negative as an int64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= INT64_MAX;
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // The bounds sit just inside the int64 range of about ±9.223e18, where a double still converts
  // with defined behaviour. NaN fails both comparisons and is refused too.
  return d >= -9.2e18 && d <= 9.2e18;
}

std::optional<std::int64_t> optional_integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // The same error covers a value of another type and a number outside the accepted range. A
  // fraction is accepted and loses its decimals in the conversion below, so 1.5 becomes 1.
  if (!fits_int64(*it))
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a number");
  return it->get<std::int64_t>();
}

bool optional_bool(const json& j, const char* key) {
  auto it = j.find(key);
  // Absent and null both mean false. Numbers and strings such as 1 or "true" are errors, not
  // conversions.
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a boolean");
  return it->get<bool>();
}

// The array member `key` (required), each element read by T::from_json.
template <class T>
std::vector<T> required_list(const json& j, const char* key) {
  // An empty array is valid and gives an empty vector, but a missing or null member is an error.
  auto it = j.find(key);
  if (it == j.end() || !it->is_array())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be an array");
  std::vector<T> out;
  out.reserve(it->size());
  // An exception from one element leaves the function, so a single malformed entry fails the whole
  // list and no partial result is returned.
  for (const json& element : *it) out.push_back(T::from_json(element));
  return out;
}

// Never throws for an odd value: a missing member, one of another type and an unknown word all
// fall back to Forbidden, so a tool counts as supporting tasks only when it says so in a known
// word.
TaskSupport task_support_of(const json& execution) {
  auto it = execution.find("taskSupport");
  if (it == execution.end() || !it->is_string()) return TaskSupport::Forbidden;
  if (*it == "required") return TaskSupport::Required;
  if (*it == "optional") return TaskSupport::Optional;
  return TaskSupport::Forbidden;
}

// Finds the status by comparing the text with to_string() of each candidate, which keeps the
// spellings in one place. A new status has to be added both to this array and to that switch, or
// its text is refused here.
TaskStatus task_status_of(const std::string& status) {
  static constexpr std::array<TaskStatus, 5> all = {TaskStatus::Working, TaskStatus::InputRequired,
                                                    TaskStatus::Completed, TaskStatus::Failed,
                                                    TaskStatus::Cancelled};
  for (TaskStatus s : all) {
    if (status == to_string(s)) return s;
  }
  throw std::invalid_argument("member \"status\" is not a task status");
}

// Maps a character to its six-bit value in the standard alphabet. Everything else gives -1,
// including white space, the "-" and "_" of the URL variant, and "=", so padding has to be
// stripped before decoding.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Computes the exact decoded size first, so that input over max_bytes is refused before the output
// is reserved; a size equal to the limit passes. Three bytes come from each full group of four
// characters, plus one or two from a tail of two or three. "TWE=" loses its padding, leaves three
// characters and measures 0 + 2 = 2 bytes.
std::string decode_base64(std::string_view text, std::size_t max_bytes) {
  // Padding is optional, but where present it completes the last quantum.
  if (text.size() % 4 == 0) {
    // At most two "=" are taken off, and only from text whose length is a multiple of four. A
    // third one, or padding on text of another length such as "TQ=", stays in place and fails
    // later as an invalid character.
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  }
  // A single left-over character carries only six bits, too few for a byte. Stripping padding
  // cannot lead here, since it leaves a remainder of 0, 3 or 2.
  if (text.size() % 4 == 1) throw std::invalid_argument("invalid base64 length");
  // Measured before anything is allocated.
  const std::size_t size = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (size > max_bytes) {
    throw std::length_error("base64 data decodes to more than " + std::to_string(max_bytes) +
                            " bytes");
  }
  std::string out;
  out.reserve(size);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64_value(static_cast<unsigned char>(c));
    if (value < 0) throw std::invalid_argument("invalid base64 character");
    // At most four values of six bits gather before the reset below, so 24 of the 32 bits are used
    // and nothing is shifted out.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      // The cast to char keeps just the low eight bits, which is why the higher bytes need no mask
      // here or in the tail below.
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits: the upper eight are the byte and the lower four are dropped. "TQ"
  // gives 19 and 16, so bits is 1232, and 1232 >> 4 is 77, the letter "M".
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    // Three characters hold 18 bits, of which the last two are dropped. For "TWE" bits is 79236:
    // shifted by 10 it gives 77, "M", and shifted by 2 its low byte is 97, "a".
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Only the name is mandatory. Any other member may be missing or null, but one read through the
// typed helpers with the wrong type rejects the whole tool.
ToolDefinition ToolDefinition::from_json(const json& j) {
  require_object(j, "tool definition");
  ToolDefinition tool;
  tool.name = required_string(j, "name");
  tool.title = optional_string(j, "title");
  tool.description = optional_string(j, "description");
  optional_array(j, "icons", tool.icons);
  optional_object(j, "inputSchema", tool.input_schema);
  optional_object(j, "outputSchema", tool.output_schema);
  optional_object(j, "annotations", tool.annotations);
  optional_object(j, "execution", tool.execution);
  // Reads the copy made just above and not `j`, so it has to follow that line; when "execution"
  // was absent it sees the field's default.
  tool.task_support = task_support_of(tool.execution);
  optional_object(j, "_meta", tool.meta);
  tool.raw = j;
  return tool;
}

CallToolResult CallToolResult::from_json(const json& j) {
  require_object(j, "tools/call result");
  CallToolResult result;
  optional_array(j, "content", result.content);
  // The list as a whole must be an array, which optional_array has just enforced, but a single
  // unreadable element does not fail the call result: content_blocks keeps it as a block that has
  // only its raw JSON.
  result.blocks = content_blocks(result.content);
  // Copied with whatever JSON type it has, null included, as no type is demanded of it here.
  if (auto it = j.find("structuredContent"); it != j.end()) result.structured_content = *it;
  if (auto it = j.find("isError"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("member \"isError\" must be a boolean");
    result.is_error = it->get<bool>();
  }
  optional_object(j, "_meta", result.meta);
  result.raw = j;
  return result;
}

InitializeResult InitializeResult::from_json(const json& j) {
  require_object(j, "initialize result");
  InitializeResult result;
  result.protocol_version = required_string(j, "protocolVersion");
  optional_object(j, "capabilities", result.capabilities);
  optional_object(j, "serverInfo", result.server_info);
  result.instructions = optional_string(j, "instructions");
  result.raw = j;
  return result;
}

ListToolsPage ListToolsPage::from_json(const json& j) {
  require_object(j, "tools/list result");
  ListToolsPage page;
  auto tools = j.find("tools");
  if (tools == j.end() || !tools->is_array())
    throw std::invalid_argument("member \"tools\" must be an array");
  page.tools.reserve(tools->size());
  // One invalid tool makes the whole page fail, because its exception is not caught here.
  for (const json& tool : *tools) page.tools.push_back(ToolDefinition::from_json(tool));
  if (auto it = j.find("nextCursor"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("member \"nextCursor\" must be a string");
    page.next_cursor = it->get<std::string>();
  }
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

// `max_bytes` bounds the decoded size of a blob and is not applied to plain text. The decoded
// bytes land in `text` as well, so readers must look at is_blob to know whether it holds binary
// data.
ResourceContents ResourceContents::from_json(const json& j, std::size_t max_bytes) {
  require_object(j, "resource contents");
  ResourceContents contents;
  contents.uri = required_string(j, "uri");
  contents.mime_type = optional_string(j, "mimeType");
  // A blob that is present and not null wins, and "text" is then not looked at. An empty blob
  // string still counts as a blob, with no bytes.
  if (auto blob = j.find("blob"); blob != j.end() && !blob->is_null()) {
    if (!blob->is_string()) throw std::invalid_argument("member \"blob\" must be a string");
    contents.is_blob = true;
    // get_ref lends the encoded string without copying it, which matters for large blobs. The view
    // is used only during the call, and the result owns its bytes.
    contents.text = decode_base64(blob->get_ref<const std::string&>(), max_bytes);
  } else {
    contents.text = required_string(j, "text");
  }
  optional_object(j, "_meta", contents.meta);
  return contents;
}

Resource Resource::from_json(const json& j) {
  require_object(j, "resource");
  Resource resource;
  resource.uri = required_string(j, "uri");
  resource.name = optional_string(j, "name");
  resource.title = optional_string(j, "title");
  resource.description = optional_string(j, "description");
  resource.mime_type = optional_string(j, "mimeType");
  resource.size = optional_integer(j, "size");
  optional_array(j, "icons", resource.icons);
  optional_object(j, "annotations", resource.annotations);
  optional_object(j, "_meta", resource.meta);
  resource.raw = j;
  return resource;
}

ResourceTemplate ResourceTemplate::from_json(const json& j) {
  require_object(j, "resource template");
  ResourceTemplate resource;
  resource.uri_template = required_string(j, "uriTemplate");
  resource.name = optional_string(j, "name");
  resource.title = optional_string(j, "title");
  resource.description = optional_string(j, "description");
  resource.mime_type = optional_string(j, "mimeType");
  optional_array(j, "icons", resource.icons);
  optional_object(j, "annotations", resource.annotations);
  optional_object(j, "_meta", resource.meta);
  resource.raw = j;
  return resource;
}

// The "type" member decides which fields are filled; the others keep their defaults. A type not
// listed here is no error: the block keeps its default kind and is readable through raw, so newer
// kinds of content pass through.
ContentBlock ContentBlock::from_json(const json& j) {
  require_object(j, "content block");
  ContentBlock block;
  const std::string type = required_string(j, "type");
  if (type == "text") {
    block.kind = ContentKind::Text;
    block.text = required_string(j, "text");
  } else if (type == "image" || type == "audio") {
    block.kind = type == "image" ? ContentKind::Image : ContentKind::Audio;
    // Stays base64 text as received; it is neither decoded nor checked here, unlike the blob of an
    // embedded resource.
    block.data = required_string(j, "data");
    block.mime_type = required_string(j, "mimeType");
  } else if (type == "resource_link") {
    block.kind = ContentKind::ResourceLink;
    // A link carries its resource members beside "type" in the same object, so the whole block is
    // handed on. An embedded resource has them one level down, under "resource".
    block.link = Resource::from_json(j);
  } else if (type == "resource") {
    block.kind = ContentKind::EmbeddedResource;
    auto it = j.find("resource");
    if (it == j.end()) throw std::invalid_argument("member \"resource\" must be an object");
    // No limit is passed, so the declaration's default applies to each embedded resource
    // separately. A value that is not an object is refused inside this call.
    block.resource = ResourceContents::from_json(*it);
  }
  optional_object(j, "annotations", block.annotations);
  optional_object(j, "_meta", block.meta);
  block.raw = j;
  return block;
}

// Gives one block per element in the same order, so an index in the result is also an index in
// `content`. Anything that is not an array gives an empty list.
std::vector<ContentBlock> content_blocks(const json& content) {
  std::vector<ContentBlock> blocks;
  if (!content.is_array()) return blocks;
  blocks.reserve(content.size());
  for (const json& element : content) {
    try {
      blocks.push_back(ContentBlock::from_json(element));
    } catch (const std::exception&) {
      // Reached for any standard exception, such as a missing "type" or a blob over its limit. The
      // block is built afresh, so nothing of the half-read one leaks in, and only raw tells what
      // arrived.
      ContentBlock unknown;
      unknown.raw = element;
      blocks.push_back(std::move(unknown));
    }
  }
  return blocks;
}

ListResourcesPage ListResourcesPage::from_json(const json& j) {
  require_object(j, "resources/list result");
  ListResourcesPage page;
  page.resources = required_list<Resource>(j, "resources");
  page.next_cursor = optional_cursor(j);
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

ListResourceTemplatesPage ListResourceTemplatesPage::from_json(const json& j) {
  require_object(j, "resources/templates/list result");
  ListResourceTemplatesPage page;
  page.resource_templates = required_list<ResourceTemplate>(j, "resourceTemplates");
  page.next_cursor = optional_cursor(j);
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

// Reads the contents in order against one shared byte budget, so many blobs that each fit cannot
// together exceed max_resource_bytes. The first blob that no longer fits fails the whole result.
ReadResourceResult ReadResourceResult::from_json(const json& j) {
  require_object(j, "resources/read result");
  auto contents = j.find("contents");
  if (contents == j.end() || !contents->is_array())
    throw std::invalid_argument("member \"contents\" must be an array");
  ReadResourceResult result;
  result.contents.reserve(contents->size());
  std::size_t left = max_resource_bytes;  // shared by all blobs of the result
  for (const json& element : *contents) {
    ResourceContents read = ResourceContents::from_json(element, left);
    // Cannot wrap below zero, because decoding has already refused a blob larger than `left`. With
    // 10 bytes left, a 4-byte blob leaves 6 for the next one. The size must be read before the
    // move below empties `read`.
    if (read.is_blob) left -= read.text.size();
    result.contents.push_back(std::move(read));
  }
  optional_object(j, "_meta", result.meta);
  return result;
}

Prompt Prompt::from_json(const json& j) {
  require_object(j, "prompt");
  Prompt prompt;
  prompt.name = required_string(j, "name");
  prompt.title = optional_string(j, "title");
  prompt.description = optional_string(j, "description");
  if (auto it = j.find("arguments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("member \"arguments\" must be an array");
    for (const json& argument : *it) {
      require_object(argument, "prompt argument");
      // The values are matched to the argument's fields by position, so their order here must
      // follow the order of declaration in the struct.
      prompt.arguments.push_back(
          {required_string(argument, "name"), optional_string(argument, "title"),
           optional_string(argument, "description"), optional_bool(argument, "required")});
    }
  }
  optional_array(j, "icons", prompt.icons);
  optional_object(j, "_meta", prompt.meta);
  prompt.raw = j;
  return prompt;
}

ListPromptsPage ListPromptsPage::from_json(const json& j) {
  require_object(j, "prompts/list result");
  ListPromptsPage page;
  page.prompts = required_list<Prompt>(j, "prompts");
  page.next_cursor = optional_cursor(j);
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

// Stricter than a tool result: content blocks are read directly and not through content_blocks, so
// one malformed block fails the whole prompt. Each message holds a single content object, and an
// array in its place is refused.
GetPromptResult GetPromptResult::from_json(const json& j) {
  require_object(j, "prompts/get result");
  GetPromptResult result;
  result.description = optional_string(j, "description");
  auto messages = j.find("messages");
  if (messages == j.end() || !messages->is_array())
    throw std::invalid_argument("member \"messages\" must be an array");
  for (const json& message : *messages) {
    require_object(message, "prompt message");
    auto content = message.find("content");
    if (content == message.end())
      throw std::invalid_argument("member \"content\" must be an object");
    result.messages.push_back(
        {required_string(message, "role"), ContentBlock::from_json(*content)});
  }
  optional_object(j, "_meta", result.meta);
  result.raw = j;
  return result;
}

CompleteResult CompleteResult::from_json(const json& j) {
  require_object(j, "completion/complete result");
  auto completion = j.find("completion");
  if (completion == j.end() || !completion->is_object())
    throw std::invalid_argument("member \"completion\" must be an object");
  auto values = completion->find("values");
  if (values == completion->end() || !values->is_array())
    throw std::invalid_argument("member \"values\" must be an array");
  // Checked before any value is copied, so an oversized list costs no further allocation. It is
  // refused outright and not cut short; exactly max_completion_values entries are still accepted.
  if (values->size() > max_completion_values)
    throw std::invalid_argument("more than " + std::to_string(max_completion_values) +
                                " completion values");
  CompleteResult result;
  for (const json& value : *values) {
    if (!value.is_string()) throw std::invalid_argument("completion values must be strings");
    result.values.push_back(value.get<std::string>());
  }
  // The total and the has-more flag sit inside "completion" beside the values, while "_meta" is
  // taken from the enclosing result.
  result.total = optional_integer(*completion, "total");
  result.has_more = optional_bool(*completion, "hasMore");
  optional_object(j, "_meta", result.meta);
  result.raw = j;
  return result;
}

// InputRequired is not terminal: such a task is waiting and may still move on.
bool is_terminal(TaskStatus status) noexcept {
  return status == TaskStatus::Completed || status == TaskStatus::Failed ||
         status == TaskStatus::Cancelled;
}

// These spellings are also what task_status_of matches incoming text against, so changing one
// changes what is accepted from the peer.
const char* to_string(TaskStatus status) noexcept {
  switch (status) {
    case TaskStatus::Working:
      return "working";
    case TaskStatus::InputRequired:
      return "input_required";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Cancelled:
      return "cancelled";
  }
  // Only a value outside the enumerators gets here. No real status maps to "?", so that text is
  // never parsed as one.
  return "?";
}

// The id and a known status are mandatory. For the two durations, the mere presence of the newer
// name decides which one is read: with "ttlMs": null and "ttl": 5000 the result is unset, not
// 5000.
Task Task::from_json(const json& j) {
  require_object(j, "task");
  Task task;
  task.task_id = required_string(j, "taskId");
  task.status = task_status_of(required_string(j, "status"));
  task.status_message = optional_string(j, "statusMessage");
  task.created_at = optional_string(j, "createdAt");
  task.last_updated_at = optional_string(j, "lastUpdatedAt");
  // 2026-07-28 puts the unit in the name; 2025-11-25 did not.
  task.ttl_ms = j.contains("ttlMs") ? optional_integer(j, "ttlMs") : optional_integer(j, "ttl");
  task.poll_interval_ms = j.contains("pollIntervalMs") ? optional_integer(j, "pollIntervalMs")
                                                       : optional_integer(j, "pollInterval");
  optional_object(j, "_meta", task.meta);
  task.raw = j;
  return task;
}

CreateTaskResult CreateTaskResult::from_json(const json& j) {
  require_object(j, "task-augmented result");
  CreateTaskResult result;
  auto task = j.find("task");
  // A nested "task" takes precedence over the flat form, and once present it must be a valid task:
  // null or another type fails in Task::from_json without trying the flat form.
  if (task != j.end()) {
    result.task = Task::from_json(*task);
  } else if (j.value("resultType", json()) == "task") {
    // The same object is read twice in this form, so the task and the result end up with equal
    // meta and raw.
    result.task = Task::from_json(j);  // 2026-07-28: the task's members at the top level
  } else {
    throw std::invalid_argument("member \"task\" must be an object");
  }
  optional_object(j, "_meta", result.meta);
  result.raw = j;
  return result;
}

ListTasksPage ListTasksPage::from_json(const json& j) {
  require_object(j, "tasks/list result");
  ListTasksPage page;
  page.tasks = required_list<Task>(j, "tasks");
  page.next_cursor = optional_cursor(j);
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

// The message is handed to the base class, so what() returns it unchanged; the code and data are
// kept apart from it.
MCPError::MCPError(int code, std::string message, json data)
    : std::runtime_error(std::move(message)), code_(code), data_(std::move(data)) {}

// Derived from the code on each call and not stored. A code without a case of its own gives Other.
MCPErrorKind MCPError::kind() const noexcept {
  switch (code_) {
    case MCP_HEADER_MISMATCH:
      return MCPErrorKind::HeaderMismatch;
    case MCP_MISSING_CLIENT_CAPABILITY:
      return MCPErrorKind::MissingClientCapability;
    case MCP_UNSUPPORTED_PROTOCOL_VERSION:
      return MCPErrorKind::UnsupportedProtocolVersion;
    default:
      return MCPErrorKind::Other;
  }
}

std::vector<std::string> MCPError::supported_versions() const {
  std::vector<std::string> versions;
  // The data may have any shape, so each unexpected one gives an empty list instead of an
  // exception: a caller handling this error does not get a second one over its format.
  if (kind() != MCPErrorKind::UnsupportedProtocolVersion || !data_.is_object()) return versions;
  const auto supported = data_.find("supported");
  if (supported == data_.end() || !supported->is_array()) return versions;
  // A bounded answer: a server's list is short, and only its first entries are read.
  for (const json& version : *supported) {
    // The limit counts versions kept, not entries seen: an entry that is not a string is skipped
    // and does not use up one of the 32 places.
    if (versions.size() >= 32) break;
    if (version.is_string()) versions.push_back(version.get<std::string>());
  }
  return versions;
}

MCPTransportError::MCPTransportError(MCPFailure failure, std::string message, int status)
    : std::runtime_error(std::move(message)), failure_(failure), status_(status) {}

}  // namespace orvane::mcp
