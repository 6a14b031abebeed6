// The database connection commands: connect and switch database (with the
// profile's SSH tunnel), disconnect, connection information and the health
// probe, and the catalog commands.
#pragma once

#include <string>

#include "database/connection_key.h"
#include "shell/command_table.h"

namespace qv {

class App;
class CommandContext;
class DatabaseManager;
struct AppState;
struct DbConnectParams;

// The database state of the application the command runs in.
DatabaseManager& database_of(CommandContext& context);
// The key of the calling window's connection to the "profileId" argument.
DbConnectionKey window_connection_key(CommandContext& context, const json::CommandArgs& args);

void register_database_commands(CommandTable& table);
// Listings, columns, table details, DDL, row key, completion catalog and
// metadata invalidation; registered by register_database_commands.
void register_database_catalog_commands(CommandTable& table);

// Table pages, editable sources and the grid's edits; registered by
// register_database_commands.
void register_database_grid_commands(CommandTable& table);

// The window-close step: every database connection of the window goes.
void release_window_database_pools(App& app, const std::string& window_label);

// When the database profile names an SSH profile: replaces the window's
// tunnel of the profile with a new forward through that profile's connected
// session and points `params` at it. True when a tunnel was opened. Throws
// AppError.
bool open_database_tunnel(AppState& state, const std::string& window_label, const std::string& profile_id,
                          DbConnectParams& params);

}  // namespace qv
