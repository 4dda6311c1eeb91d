// A simulated management device and a simulated HID bus, for every test that
// needs a current controller without USB.
//
// The device speaks the device side of the management protocol byte for byte:
// it takes 64-byte request reports, keeps settings with a revision, serves its
// description as paged documents and answers with 64-byte response reports.
// Fault switches (SimFaults) make it misbehave the ways real devices do.
//
//   auto device = sim::SimManagementDevice::create();        // sample schema
//   ManagementSession session(device->connect(), clock);      // straight in
//
//   auto bus = std::make_shared<sim::SimHidBus>();            // or via the bus:
//   bus->plug(device, sim::management_interface("sim:1"));
//   sim::ScopedHidHost installed(bus);                        // set_hid_host
//   auto session = open_management_hid("sim:1", clock);
//
//   device->configure([](sim::SimFaults& f) { f.busy_answers = 2; });
//   EXPECT_EQ(device->count(ManagementCommand::ReadValues), 3u);
//
// Everything is thread-safe: a worker thread may talk to the device while the
// test flips switches or reads the request log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "protocol/hid_host.h"
#include "protocol/management.h"

namespace vexa::sim {

// What a device describes: its identity (also its handshake answer) and its
// resources, whose parameters carry the initial values.
struct SimSchema {
  DeviceIdentity identity;
  std::vector<ResourceDescriptor> resources;
};

// A small controller: the root (enum mode, channel, name, read-only uptime),
// one encoder and one LED group, every capability, max_batch 4.
SimSchema sample_schema();

// A parameter of `kind` with the widest range of its kind (writable, value
// and default 0, or the given value).
ParameterDescriptor sim_parameter(std::uint16_t id, ParameterKind kind, Bytes value = {});

// A schema whose root holds `count` parameters of one kind (ids 1..count).
SimSchema uniform_schema(ParameterKind kind, std::size_t count, std::uint16_t max_batch = 8);

// The three documents as the device serves them.
Bytes description_document(const DeviceIdentity& identity);
Bytes resource_document(const std::vector<ResourceDescriptor>& resources);
Bytes parameter_document(const ResourceDescriptor& resource);

// One request report as the device received it.
struct SimRequest {
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;
  std::uint16_t target = 0;
  Bytes payload;
};

// Counters count down once per use; -1 means always.
struct SimFaults {
  int pending_polls = 0;      // "still working" answers before each final answer
  bool never_answer = false;  // every request stays "still working"
  int busy_answers = 0;       // requests answered "busy" (0x010A) and not carried out
  int stale_reports = 0;      // answers preceded by an answer to the previous sequence number
  int wrong_echo = 0;  // handshake answers preceded by one with a wrong nonce (-1: only that)
  int generation_flip_every = 0;  // the document generation changes after every Nth page
  int revision_moves = 0;    // a status read right after a value read sees another host's write
  int failing_sends = 0;     // request reports the transport fails to send
  int failing_receives = 0;  // response reads the transport fails
  bool unplugged = false;    // every transport call fails, opening fails
  // Rewrites each final answer (report ID, header, payload) before it goes out.
  std::function<void(const SimRequest&, Report&)> tamper;
};

class SimManagementDevice : public std::enable_shared_from_this<SimManagementDevice> {
 public:
  static std::shared_ptr<SimManagementDevice> create(SimSchema schema = sample_schema());
  explicit SimManagementDevice(SimSchema schema);

  // A report channel into this device; it counts as an open handle until dropped.
  std::unique_ptr<ReportTransport> connect();

  void configure(const std::function<void(SimFaults&)>& change);

  // The wire, seen from the device: a request arrives, a response is read.
  Status host_sends(const Report& request);
  Result<Report> host_receives();

  // --- Inspection and outside changes ---
  std::vector<SimRequest> requests() const;  // every request received, resends included
  std::size_t exchanges() const;             // requests().size()
  std::size_t count(ManagementCommand command) const;
  void clear_requests();
  SettingsState state() const;
  void set_state(SettingsState state);
  std::optional<Bytes> value(std::uint16_t resource, std::uint16_t parameter) const;
  // Another host changes a setting: the value changes and the revision moves.
  void external_write(std::uint16_t resource, std::uint16_t parameter, Bytes value);
  void set_identify_ms(std::uint16_t duration);
  // The description document's identity; by default the handshake's.
  void set_description_identity(DeviceIdentity identity);
  std::uint32_t generation() const;
  int open_handles() const;

 private:
  class Transport;
  struct Answer {
    std::uint16_t status = STATUS_DONE;
    Bytes payload;
  };

  Answer execute(const SimRequest& request);
  Answer handshake_answer(const SimRequest& request);
  Answer page_answer(const SimRequest& request);
  Answer read_answer(const SimRequest& request);
  Answer write_answer(const SimRequest& request);
  Answer status_answer();
  Answer save_answer(const SimRequest& request);
  Answer error(std::uint16_t code, std::uint16_t parameter = 0) const;
  ResourceDescriptor* find_resource(std::uint16_t id);
  void bump_revision();

  mutable std::mutex mutex_;
  SimSchema schema_;
  std::optional<DeviceIdentity> description_identity_;
  SettingsState state_{1, 1, false};
  std::uint32_t generation_ = 1;
  std::uint16_t identify_ms_ = 3000;
  std::size_t pages_served_ = 0;
  std::uint16_t last_command_ = 0;
  SimFaults faults_;
  std::vector<SimRequest> log_;
  std::vector<Report> outbox_;  // the last one repeats until the next request
  int open_handles_ = 0;
};

// The default HidInterfaceInfo of a management collection (usage page 0xFF60,
// usage 1).
HidInterfaceInfo management_interface(std::string path, std::uint16_t product_id = 0x9210,
                                      std::string product = "Sim Knob",
                                      std::string manufacturer = "Quendrel",
                                      std::uint16_t vendor = 0x1B4F, std::int32_t interface = 2);

// A bus of HID interfaces, some with a simulated management device behind.
class SimHidBus final : public HidHost {
 public:
  void plug(std::shared_ptr<SimManagementDevice> device, HidInterfaceInfo info);
  // An interface with nothing that answers (a keyboard, a mouse); opening fails.
  void plug_interface(HidInterfaceInfo info);
  void unplug(const std::string& path);
  // Every enumeration fails with `message` until called with none.
  void fail_enumeration(std::optional<std::string> message);
  std::shared_ptr<SimManagementDevice> device(const std::string& path) const;
  std::size_t enumerations() const;
  std::size_t opens() const;

  Result<std::vector<HidInterfaceInfo>> enumerate() override;
  Result<std::unique_ptr<ReportTransport>> open(const std::string& path) override;

 private:
  struct Slot {
    HidInterfaceInfo info;
    std::shared_ptr<SimManagementDevice> device;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::optional<std::string> enumeration_error_;
  std::size_t enumerations_ = 0;
  std::size_t opens_ = 0;
};

// Installs a host for the scope, restores the hidapi host after.
class ScopedHidHost {
 public:
  explicit ScopedHidHost(std::shared_ptr<HidHost> host) { set_hid_host(std::move(host)); }
  ~ScopedHidHost() { set_hid_host(nullptr); }
  ScopedHidHost(const ScopedHidHost&) = delete;
  ScopedHidHost& operator=(const ScopedHidHost&) = delete;
};

}  // namespace vexa::sim
