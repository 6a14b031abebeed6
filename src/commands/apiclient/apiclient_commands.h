#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class ApiClientStore;
class ApiHttpState;
class CommandContext;

// The application's API client store; the internal error when it has none.
ApiClientStore& api_store(CommandContext& context);

// The API client's HTTP side; the internal error when it has none.
ApiHttpState& api_http(CommandContext& context);

// The API client store's commands: snapshot and active environment,
// environments, collections, folders, requests, and the history panel.
void register_apiclient_commands(CommandTable& table);

// Previewing, sending and cancelling requests, and clearing the cookies.
void register_api_http_commands(CommandTable& table);

// Opening, writing to and closing WebSocket sessions.
void register_api_websocket_commands(CommandTable& table);

class App;
// Cancels the request executions and WebSocket opens the closed window
// started and ends its WebSocket sessions.
void release_window_api_executions(App& app, const std::string& window_label);

}  // namespace qv
