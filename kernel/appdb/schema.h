// The application database's tables, declared once for creating, migrating,
// reading and writing their rows.
#pragma once

#include <vector>

#include "appdb/table.h"
#include "model/records.h"

namespace norvel::appdb::schema {

const Table<model::Provider>& Providers();
const Table<model::MCPServer>& MCPServers();
const Table<model::Project>& Projects();
const Table<model::Thread>& Threads();
const Table<model::RolloutItem>& RolloutItems();
const Table<model::MemoryItem>& MemoryItems();
const Table<model::MemoryRevision>& MemoryRevisions();
const Table<model::MemoryEvidence>& MemoryEvidence();
const Table<model::File>& Files();
const Table<model::SearchEngineConfig>& SearchEngineConfigs();
const Table<model::Skill>& Skills();
const Table<model::Plugin>& Plugins();
const Table<model::PluginConfig>& PluginConfigs();
const Table<model::ChannelBinding>& ChannelBindings();
const Table<model::ChannelConnection>& ChannelConnections();
const Table<model::ChannelOpenTurn>& ChannelOpenTurns();
const Table<model::ChannelHandledMessage>& ChannelHandledMessages();
const Table<model::ChannelCursor>& ChannelCursors();
const Table<model::AppSetting>& AppSettings();

// The tables the store creates, in creation order.
const std::vector<const TableDef*>& All();

// Legacy tables: read when an older database holds them, never created.
const Table<model::Conversation>& Conversations();
const Table<model::Agent>& Agents();
const Table<model::Message>& Messages();

}  // namespace norvel::appdb::schema
