/*
 * Runs the firmware card's state machine: functions on the UI thread change the panel and hand
 * copies to job bodies, whose results come back over a channel that poll_firmware_panel drains
 * through the apply overloads. A catalog or local job must fill `prepared` before an install can
 * start. An install goes from request_install, through the worker's answer in
 * handle_update_release, to start_install and install_job. The update_running flag is taken at the
 * first of these steps and given back by end_install_request when no job was started, or by
 * install_job when it ends.
 */
#include "firmware/panel.h"

#include <atomic>
#include <exception>
#include <utility>

#include "base/thread.h"
#include "tabs/context.h"

namespace vexa {

namespace {

// A job body never lets an exception end its thread without a result: the
// panel would wait for it forever.
template <class T, class F>
JobResult<T> guarded(F&& body) {
  // Failures of both kinds become one string: an error Result through display(), an exception
  // through its text. An exception saying "disk gone" arrives as "Firmware job failed: disk gone".
  try {
    Result<T> r = body();
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Firmware job failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Firmware job failed"));
  }
}

void deliver(const Sender<FirmwarePanelEvent>& events, const RepaintHandle& ui,
             FirmwarePanelEvent event) {
  // The event goes in before the frame is asked for. The other way round, a frame could run, find
  // the channel empty and leave the event lying until something else causes a repaint.
  events.send(std::move(event));  // a closed channel: the panel moved on
  ui.request();
}

// Adds to a checked release the socket its device sits in. The first problem wins: a release error
// is reported even when the device is missing too. The install and match_returned_device later
// work from this stored target, not from a device entry.
Result<PreparedInstall> prepared_for(Result<ValidatedRelease> release,
                                     const std::optional<DeviceEntry>& device,
                                     const DeviceIdentity& identity,
                                     const FirmwareServices& services) {
  if (!release) return std::unexpected(std::move(release.error()));
  if (!device) return fail(DEVICE_UNAVAILABLE);
  Result<UsbSocket> target = services.resolve_socket(*device);
  if (!target) return std::unexpected(std::move(target.error()));
  return PreparedInstall{std::move(*release), std::move(*target), identity};
}

// Takes back what request_install set, for the ways out where no install job runs. The flag must
// be cleared here because ClearOnExit exists only inside install_job; left set, it would make
// try_set refuse later requests.
void end_install_request(FirmwarePanel& panel) {
  panel.awaiting_release = false;
  panel.release_requested_at.reset();
  panel.released = false;
  panel.installing = false;
  panel.services.update_running->clear();
}

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values,
// such as the bytes of a UTF-8 path.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Fills only empty members, so what a caller supplied stays and a second pass changes nothing.
FirmwareServices resolved_services(FirmwareServices s) {
  if (!s.list_releases)
    s.list_releases = [](const DeviceIdentity& identity) { return list_device_releases(identity); };
  if (!s.prepare_catalog) {
    s.prepare_catalog = [](const ReleaseEntry& entry,
                           const DeviceIdentity& identity) -> Result<ValidatedRelease> {
      Result<CatalogRelease> r = prepare_catalog_release(entry, identity);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::move(r->release);
    };
  }
  if (!s.save_release) {
    s.save_release = [](const ReleaseEntry& entry, const DeviceIdentity& identity) {
      return save_release_to_downloads(entry, identity);
    };
  }
  if (!s.load_local) {
    s.load_local = [](const std::string& path, const DeviceIdentity& identity) {
      return load_local_release(path, identity);
    };
  }
  if (!s.resolve_socket)
    s.resolve_socket = [](const DeviceEntry& entry) { return resolve_usb_socket(entry); };
  if (!s.flash) {
    // The options are copied into the closure now: changing flash_options afterwards does not
    // reach it, and a `flash` supplied by the caller is never given them.
    s.flash = [options = s.flash_options](const ValidatedRelease& release, const UsbSocket& target,
                                          const DeviceIdentity& identity, ProgressSink& sink) {
      ReleaseToInstall install{release.metadata.family, release.metadata.version, release.image};
      return flash_release_update(install, target, identity, sink, options);
    };
  }
  if (!s.interface_at_socket) {
    s.interface_at_socket = [](const UsbSocket& socket) {
      return management_interface_at_socket(socket);
    };
  }
  if (!s.socket_location)
    s.socket_location = [](std::string_view path) { return hid_socket_location(path); };
  if (!s.spawn) s.spawn = [](std::function<void()> body) { spawn_detached(std::move(body)); };
  if (!s.update_running) s.update_running = &FIRMWARE_UPDATE_RUNNING;
  return s;
}

FirmwarePanel new_firmware_panel(const SessionContext& context, FirmwareServices services) {
  // Shared by all panels. The increment comes first, so the first panel gets 1 and 0 stays the
  // mark of a panel not made here.
  static std::atomic<std::uint64_t> panels{0};
  FirmwarePanel panel;
  panel.serial = ++panels;
  panel.ui = context.repaint;
  panel.clock = context.clock ? context.clock : &SystemClock::instance();
  panel.services = resolved_services(std::move(services));
  return panel;
}

PanelJob begin_panel_job(FirmwarePanel& panel) {
  auto [events, receiver] = make_channel<FirmwarePanelEvent>();
  // Replacing the receiver is what cuts off an earlier job: its sender still works on the old
  // channel, which the panel no longer reads.
  panel.jobs = std::move(receiver);
  panel.notice.reset();
  return {std::move(events), panel.ui};
}

ChannelProgressSink<FirmwarePanelEvent> panel_progress_callback(Sender<FirmwarePanelEvent> events,
                                                                RepaintHandle ui) {
  return ChannelProgressSink<FirmwarePanelEvent>(
      std::move(events), std::move(ui), [](std::string stage, float fraction) {
        return FirmwarePanelEvent(panel_event::Progress{std::move(stage), fraction});
      });
}

// White space goes first, then quotes, so `  "/tmp/a.json" ` becomes `/tmp/a.json`. White space
// inside the quotes is kept, the quotes need not be paired, and text made only of these characters
// gives an empty path.
std::string trimmed_manifest_path(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// --- Jobs ---

void check_updates_job(FirmwarePanel& panel, DeviceIdentity identity) {
  PanelJob job = begin_panel_job(panel);
  // The body captures values and no reference to the panel, which belongs to the UI thread and may
  // change or go away while the job runs.
  panel.services.spawn(
      [job = std::move(job), services = panel.services, identity = std::move(identity)] {
        auto releases =
            guarded<std::vector<ReleaseEntry>>([&] { return services.list_releases(identity); });
        deliver(job.events, job.ui, panel_event::Releases{std::move(releases)});
      });
}

void catalog_release_job(FirmwarePanel& panel, ReleaseEntry entry, DeviceIdentity identity,
                         std::optional<DeviceEntry> device, bool save) {
  PanelJob job = begin_panel_job(panel);
  panel.services.spawn([job = std::move(job), services = panel.services, entry = std::move(entry),
                        identity = std::move(identity), device = std::move(device), save] {
    // Saving needs no device and resolves no socket, so it works with the device unplugged. It
    // ends in Saved and leaves `prepared` empty.
    if (save) {
      auto path = guarded<std::string>([&] { return services.save_release(entry, identity); });
      deliver(job.events, job.ui, panel_event::Saved{std::move(path)});
      return;
    }
    // The guard spans both the download and the socket look-up, so a failure in either one still
    // ends in a single Validated message.
    auto prepared = guarded<PreparedInstall>([&] {
      return prepared_for(services.prepare_catalog(entry, identity), device, identity, services);
    });
    deliver(job.events, job.ui, panel_event::Validated{std::move(prepared)});
  });
}

void local_release_job(FirmwarePanel& panel, std::string path, DeviceIdentity identity,
                       std::optional<DeviceEntry> device) {
  PanelJob job = begin_panel_job(panel);
  panel.services.spawn([job = std::move(job), services = panel.services, path = std::move(path),
                        identity = std::move(identity), device = std::move(device)] {
    auto prepared = guarded<PreparedInstall>([&] {
      return prepared_for(services.load_local(path, identity), device, identity, services);
    });
    deliver(job.events, job.ui, panel_event::Validated{std::move(prepared)});
  });
}

void install_job(InstallJob job) {
  // The flag is cleared however the install ends, after its last message:
  // left set, no device could ever be updated again and the window could
  // never close.
  struct ClearOnExit {
    UpdateFlag* flag;
    ~ClearOnExit() { flag->clear(); }
  } clear_on_exit{job.services.update_running};

  // The sink gets copies of the sender and the repaint handle, because job.events and job.ui are
  // needed again for the last message.
  auto sink = panel_progress_callback(job.events, job.ui);
  JobResult<DeviceEntry> device = guarded<DeviceEntry>(
      [&] { return job.services.flash(job.release, job.target, job.identity, sink); });
  std::optional<DeviceEntry> found;
  // Only a failed flash leads to this look-up. It has a guard of its own, so an exception in it
  // cannot keep the Installed message with the flash error from being sent.
  if (!device) {
    JobResult<std::optional<DeviceEntry>> back = guarded<std::optional<DeviceEntry>>(
        [&] { return job.services.interface_at_socket(job.target); });
    if (back) found = std::move(*back);  // a failed look-up counts as none
  }
  deliver(job.events, job.ui, panel_event::Installed{std::move(device), std::move(found)});
}

// --- Install protocol ---

bool request_install(FirmwarePanel& panel) {
  // Taking the flag comes before any change to the panel: when another update holds it, the panel
  // stays as it was. False therefore means either "refused" or "already started below"; in both
  // cases there is nothing to ask the worker.
  if (!panel.services.update_running->try_set()) return false;
  // Still true after a failed install that found no device at the socket. The worker gave up its
  // connection back then, so a retry goes straight to start_install with no answer to wait for and
  // no time-out.
  const bool was_released = panel.released;
  panel.released = true;
  panel.installing = true;
  panel.awaiting_release = !was_released;
  if (was_released)
    panel.release_requested_at.reset();
  else
    panel.release_requested_at = panel.clock->now();
  panel.notice.reset();
  panel.progress = 0.0f;
  panel.status = STATUS_PREPARING;
  if (was_released) {
    start_install(panel);
    return false;
  }
  return true;
}

void start_install(FirmwarePanel& panel) {
  panel.awaiting_release = false;
  panel.release_requested_at.reset();
  // Nothing validated means nothing to flash, so the request is undone, flag included, before the
  // user is told to reload.
  if (!panel.prepared) {
    end_install_request(panel);
    panel.notice = NOTICE_RELOAD;
    return;
  }
  PanelJob job = begin_panel_job(panel);
  // The release, target and identity are copied, not moved: after a failed install `prepared` is
  // still needed for a retry and by match_returned_device.
  InstallJob install{panel.prepared->release, panel.prepared->target, panel.prepared->identity,
                     std::move(job.events),   std::move(job.ui),      panel.services};
  // The body moves its capture out, hence `mutable`, and so must be run only once.
  panel.services.spawn(
      [install = std::move(install)]() mutable { install_job(std::move(install)); });
}

void handle_update_release(FirmwarePanel& panel, const std::optional<std::string>& message) {
  // Drops an answer that comes after the time-out or after the install has started; acting on it
  // would start an install nobody is waiting for.
  if (!panel.awaiting_release) return;
  if (!message) {
    start_install(panel);
    return;
  }
  end_install_request(panel);
  panel.notice = *message;
}

bool match_returned_device(FirmwarePanel& panel, const DeviceEntry& entry) {
  // While an install runs, its own Installed event reports the device. Adoption here is for the
  // time after a failure, when the connection is still handed over and `prepared` still names the
  // socket.
  if (!panel.released || panel.installing || !panel.prepared) return false;
  const UsbSocket& target = panel.prepared->target;
  if (entry.vendor != target.vendor || entry.product_id != target.product) return false;
  // Vendor and product only narrow the choice, since two boards of one kind share them. The socket
  // location decides, and it is looked up only for entries that passed the cheaper test.
  Result<std::string> location = panel.services.socket_location(entry.path);
  if (!location || *location != target.location) return false;
  panel.returned_device = entry;
  panel.status = STATUS_RECONNECTED;
  return true;
}

// --- Card clicks ---

void start_update_check(FirmwarePanel& panel, const DeviceIdentity& identity) {
  panel.job_running = true;
  panel.releases.clear();
  // The old release goes as soon as a new job starts, so a failed job cannot leave it ready to
  // install.
  panel.prepared.reset();
  panel.status = STATUS_CHECKING;
  check_updates_job(panel, identity);
}

void start_catalog_release(FirmwarePanel& panel, const ReleaseEntry& entry,
                           const DeviceIdentity& identity, const std::optional<DeviceEntry>& device,
                           bool save) {
  panel.job_running = true;
  panel.prepared.reset();
  panel.status = STATUS_DOWNLOADING;
  catalog_release_job(panel, entry, identity, device, save);
}

void start_local_release(FirmwarePanel& panel, const DeviceIdentity& identity,
                         const std::optional<DeviceEntry>& device) {
  panel.job_running = true;
  panel.prepared.reset();
  panel.status = STATUS_CHECKING_LOCAL;
  // Only the job gets the trimmed copy; the panel's text stays as it was typed.
  local_release_job(panel, trimmed_manifest_path(panel.manifest_path), identity, device);
}

// --- Per frame ---

namespace {

void apply(FirmwarePanel& panel, panel_event::Releases& e) {
  panel.job_running = false;
  if (!e.releases) {
    panel.notice = std::move(e.releases.error());
    return;
  }
  panel.releases = std::move(*e.releases);
  // An index into the previous list could lie past the end of this one.
  panel.selected = 0;
  panel.status = panel.releases.empty() ? STATUS_NONE_FOUND : STATUS_FOUND;
}

void apply(FirmwarePanel& panel, panel_event::Saved& e) {
  panel.job_running = false;
  if (!e.path) {
    panel.status = STATUS_SAVE_FAILED;
    panel.notice = std::move(e.path.error());
    return;
  }
  panel.status = "Verified firmware saved to " + *e.path + ".";
}

void apply(FirmwarePanel& panel, panel_event::Validated& e) {
  panel.job_running = false;
  if (!e.prepared) {
    panel.notice = std::move(e.prepared.error());
    return;
  }
  panel.prepared = std::move(*e.prepared);
  // Reset with each newly validated release, so a setting made for an earlier one does not carry
  // over.
  panel.allow_older = false;
  panel.progress = 0.0f;
  panel.status = STATUS_READY;
}

void apply(FirmwarePanel& panel, panel_event::Progress& e) {
  panel.progress = e.fraction;
  panel.status = std::move(e.stage);
}

// Success uses up `prepared`, so another install needs a new validation. Failure keeps it, and
// `released` stays true unless a device was found, which leaves both request_install and
// match_returned_device usable for recovery.
void apply(FirmwarePanel& panel, panel_event::Installed& e) {
  panel.installing = false;
  panel.release_requested_at.reset();
  if (e.device) {
    panel.returned_device = std::move(*e.device);
    panel.released = false;
    panel.status = STATUS_COMPLETE;
    panel.progress = 1.0f;
    panel.prepared.reset();
    return;
  }
  panel.notice = std::move(e.device.error());
  panel.status = STATUS_ATTENTION;
  if (e.found) {
    panel.returned_device = std::move(*e.found);
    panel.released = false;
  }
}

}  // namespace

std::optional<DeviceEntry> poll_firmware_panel(FirmwarePanel& panel) {
  // The time is set only while the worker's answer is outstanding. An answer after exactly 5 s is
  // still in time; the limit must be exceeded.
  if (panel.release_requested_at &&
      panel.clock->now() - *panel.release_requested_at > RELEASE_TIMEOUT) {
    end_install_request(panel);
    panel.notice = NOTICE_RELEASE_TIMEOUT;
  }
  for (;;) {
    Received<FirmwarePanelEvent> received = panel.jobs.try_recv();
    if (!received) break;
    // Visiting by non-const reference lets the apply overloads move strings and lists out of the
    // event, which is dropped afterwards.
    std::visit([&](auto& e) { apply(panel, e); }, *received.value);
  }
  std::optional<DeviceEntry> returned = std::move(panel.returned_device);
  // A moved-from optional still holds a value, so without this reset the next frame would hand
  // over an emptied device entry.
  panel.returned_device.reset();
  // The session takes the connection back together with the device, so the next install has to ask
  // the worker again.
  if (returned) panel.released = false;
  return returned;
}

}  // namespace vexa
