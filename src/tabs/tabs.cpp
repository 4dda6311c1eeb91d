/*
 * Keeps the open tabs in order, refuses a second tab with the same id on insertion and picks a new
 * active tab when the active one goes. Callers hold ids, since pointers into the vector do not
 * survive changes to it.
 */
#include "tabs/tabs.h"

#include <algorithm>

namespace vexa {

Tab* find_tab(TabSet& set, const std::string& id) {
  for (auto& tab : set.tabs)
    if (tab.id == id) return &tab;
  return nullptr;
}

Tab* active_tab(TabSet& set) { return set.active ? find_tab(set, *set.active) : nullptr; }

void tabs_insert(TabSet& set, std::string id, DeviceSession session) {
  if (find_tab(set, id)) return;  // `session` goes out of scope: its worker gets Close
  if (!set.active) set.active = id;
  set.tabs.push_back(Tab{std::move(session), std::move(id), set.counter});
  ++set.counter;
}

void tabs_remove(TabSet& set, const std::string& id) {
  auto it =
      std::find_if(set.tabs.begin(), set.tabs.end(), [&](const Tab& tab) { return tab.id == id; });
  if (it == set.tabs.end()) return;
  const std::size_t index = static_cast<std::size_t>(it - set.tabs.begin());
  set.tabs.erase(it);
  // The id is read after the erase, so it must not refer to the removed tab's own string.
  if (set.active != id) return;
  // The right neighbour takes over, else the new last tab: removing index 2 of three gives min(2,
  // 1) = 1.
  if (set.tabs.empty())
    set.active.reset();
  else
    set.active = set.tabs[std::min(index, set.tabs.size() - 1)].id;
}

void tabs_activate(TabSet& set, const std::string& id) {
  if (find_tab(set, id)) set.active = id;
}

void prune_recently_closed(RecentlyClosed& closed, const std::set<std::string>& listed_ids,
                           Instant now) {
  std::erase_if(closed, [&](const auto& entry) {
    return !listed_ids.contains(entry.first) || !(now < entry.second);
  });
}

}  // namespace vexa
