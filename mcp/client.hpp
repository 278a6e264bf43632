#pragma once

// Everything a program needs to use an MCP server: the client, its tools as
// engine tools, the configuration records of both transports, the result
// records and the errors.
#include "interfaces/mcp_types.hpp"
#include "mcp/http/mcp_client_config.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/stdio/stdio_client_config.hpp"
