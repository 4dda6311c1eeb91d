// The device tabs in the order they opened, the active one and the numbering.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tabs/session.h"

namespace vexa {

struct Tab {
  DeviceSession session;
  std::string id;
  std::uint32_t seq = 0;
};

struct TabSet {
  std::vector<Tab> tabs;
  std::optional<std::string> active;
  std::uint32_t counter = 1;
};

// Ids whose tab closed on its own, with the instant before which they stay shut.
using RecentlyClosed = std::map<std::string, Instant>;

// Inserting an id that exists drops the new session (its worker gets Close).
void tabs_insert(TabSet& set, std::string id, DeviceSession session);
void tabs_remove(TabSet& set, const std::string& id);
void tabs_activate(TabSet& set, const std::string& id);
Tab* find_tab(TabSet& set, const std::string& id);
Tab* active_tab(TabSet& set);

void prune_recently_closed(RecentlyClosed& closed, const std::set<std::string>& listed_ids,
                           Instant now);

}  // namespace vexa
