/*
 * Answers a worker's device calls from a script that the test fills beforehand and reads
 * afterwards. The opener captures the script and hands it to each FakeBackend it makes, so they
 * share one FakeDeviceScript and its mutex. Each operation logs its call first, then returns the
 * next answer from its own queue, or a fallback once that queue is empty.
 */
#include "support/fake_backend.h"

namespace vexa::testing {

std::vector<std::string> FakeDeviceScript::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

BackendOpener FakeDeviceScript::opener(std::shared_ptr<FakeDeviceScript> script) {
  return [script](const std::optional<DeviceEntry>&) -> Result<std::unique_ptr<DeviceBackend>> {
    {
      std::lock_guard lock(script->mutex_);
      // The error is copied, not used up, so after fail_open each later open fails as well.
      if (script->open_error_) return fail(*script->open_error_);
    }
    return std::make_unique<FakeBackend>(script);
  };
}

FakeBackend::FakeBackend(std::shared_ptr<FakeDeviceScript> script) : script_(std::move(script)) {
  script_->opened_ = true;
}

FakeBackend::~FakeBackend() { script_->closed_ = true; }

// `take` does no locking of its own, so the mutex must be held here. One lock covers both the log
// entry and the answer, which keeps the log in the order the answers were given out.
Result<SettingsSnapshot> FakeBackend::snapshot_call(std::deque<Result<SettingsSnapshot>>& queue,
                                                    FakeCall call) {
  std::lock_guard lock(script_->mutex_);
  script_->calls_.push_back(std::move(call));
  // `*r` unwraps only the optional: a queued error is returned as that error and does not lead to
  // the fallback.
  if (auto r = script_->take(queue)) return *r;
  return script_->fallback_;
}

Result<SettingsSnapshot> FakeBackend::legacy_save(const std::vector<ValueEdit>& edits,
                                                  std::uint32_t revision) {
  return snapshot_call(script_->legacy_saves_, {"legacy_save", edits, revision});
}

Result<std::uint16_t> FakeBackend::identify() {
  std::lock_guard lock(script_->mutex_);
  script_->calls_.push_back({"identify", {}, 0});
  if (auto r = script_->take(script_->identifies_)) return *r;
  return script_->identify_ms_;
}

Result<SettingsSnapshot> FakeBackend::read() {
  return snapshot_call(script_->reads_, {"read", {}, 0});
}

Result<SettingsState> FakeBackend::status() {
  std::lock_guard lock(script_->mutex_);
  script_->calls_.push_back({"status", {}, 0});
  if (auto r = script_->take(script_->statuses_)) return *r;
  return script_->fallback_.state;
}

Result<SettingsSnapshot> FakeBackend::write(const std::vector<ValueEdit>& edits,
                                            std::uint32_t revision) {
  return snapshot_call(script_->writes_, {"write", edits, revision});
}

Result<SettingsSnapshot> FakeBackend::save(std::uint32_t revision) {
  return snapshot_call(script_->saves_, {"save", {}, revision});
}

SettingsSnapshot fake_snapshot(std::uint32_t revision, bool dirty, std::uint32_t persisted) {
  SettingsSnapshot s;
  s.identity.manufacturer = "Quendrel";
  s.identity.product = "Fake knob";
  s.identity.capabilities = CAP_EXPLICIT_SAVE | CAP_SETTINGS_REVISIONS;
  ResourceDescriptor encoder;
  encoder.id = 0x0100;
  encoder.kind = 2;
  encoder.key = "core.encoder";
  encoder.name = "Encoder 1";
  ParameterDescriptor channel;
  channel.id = 2;
  channel.key = "midi.channel";
  channel.name = "MIDI channel";
  channel.kind = ParameterKind::U8;
  channel.flags = PARAM_WRITABLE;
  // The cast keeps the low eight bits: revision 300 gives the channel value 44, while the state
  // below still holds 300.
  channel.value = {static_cast<std::uint8_t>(revision)};
  encoder.parameters.push_back(channel);
  s.resources.push_back(encoder);
  s.state = {revision, persisted, dirty};
  return s;
}

}  // namespace vexa::testing
