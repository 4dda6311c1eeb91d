#include "support/offline_app.h"

namespace vexa::testing {

AppServices offline_services(Clock& clock, const FakeWorkers& workers, Receiver<Signal>& stop,
                             Sender<DeviceListResult>& results) {
  AppServices services;
  services.clock = &clock;
  services.spawn_worker = workers.spawner();
  services.spawn_discovery = [&stop, &results](const RepaintHandle&) {
    auto [stop_tx, stop_rx] = make_channel<Signal>();
    auto [results_tx, results_rx] = make_channel<DeviceListResult>();
    stop = std::move(stop_rx);
    results = std::move(results_tx);
    return DiscoveryHandle{std::move(stop_tx), std::move(results_rx)};
  };
  // The page's jobs stay off the network and the ports; they capture
  // nothing, since a job may outlive the test.
  services.manual_jobs.fetch_catalog = []() -> Result<std::vector<File>> {
    return fail("offline");
  };
  services.manual_jobs.list_ports = []() -> Result<std::vector<UsbSerialPort>> {
    return std::vector<UsbSerialPort>{};
  };
  services.news_source = NewsSource{};  // no host: the fetch fails without a request
  return services;
}

}  // namespace vexa::testing
