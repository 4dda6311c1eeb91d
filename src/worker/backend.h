// What travels between the UI and a device worker, and the one interface every
// kind of device connection sits behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "model/model.h"

namespace vexa {

struct ValueEdit {
  std::uint16_t resource = 0;
  std::uint16_t parameter = 0;
  Bytes value;
  friend bool operator==(const ValueEdit&, const ValueEdit&) = default;
};

namespace command {
struct Release {
  Sender<Signal> reply;
};
struct IdentifyLed {};
struct Refresh {};
struct ReleaseForUpdate {
  std::uint32_t revision = 0;
};
struct Write {
  std::vector<ValueEdit> edits;
  std::uint32_t revision = 0;
};
struct Save {
  std::uint32_t revision = 0;
};
struct LegacySave {
  std::vector<ValueEdit> edits;
  std::uint32_t revision = 0;
};
struct Close {};
}  // namespace command

using DeviceCommand = std::variant<command::Release, command::IdentifyLed, command::Refresh,
                                   command::ReleaseForUpdate, command::Write, command::Save,
                                   command::LegacySave, command::Close>;

namespace event {
struct UpdateRelease {
  std::optional<std::string> message;  // none: released for the update
};
struct Identifying {
  std::uint16_t duration_ms = 0;
};
struct Busy {
  bool busy = false;
};
struct LiveValues {
  SettingsSnapshot snapshot;
};
struct Snapshot {
  SettingsSnapshot snapshot;
  std::string session_name;
  bool initial = false;
};
struct Disconnected {
  std::string message;
};
struct Info {
  std::string message;
};
struct Error {
  std::string message;
};
}  // namespace event

using DeviceEvent =
    std::variant<event::UpdateRelease, event::Identifying, event::Busy, event::LiveValues,
                 event::Snapshot, event::Disconnected, event::Info, event::Error>;

// One open device connection, owned by one thread at a time. Destroying it
// closes the device. Every operation blocks until the device answered.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                               std::uint32_t revision) = 0;
  virtual Result<std::uint16_t> identify() = 0;
  virtual Result<SettingsSnapshot> read() = 0;
  virtual Result<SettingsState> status() = 0;
  virtual Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                         std::uint32_t revision) = 0;
  virtual Result<SettingsSnapshot> save(std::uint32_t revision) = 0;
};

inline constexpr const char* LEGACY_SAVE_UNSUPPORTED =
    "This connection does not support legacy serial Save";

}  // namespace vexa
