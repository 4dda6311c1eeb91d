// The seams of an App under test that keep it off the machine and the
// network: fake device workers, a discovery thread the test plays, FIRMWARE
// TOOLS jobs that find nothing, and a news source without a host.
#pragma once

#include "base/channel.h"
#include "support/fake_workers.h"
#include "ui/app.h"

namespace vexa::testing {

// What the test sends on `results` arrives as discovery results; `stop` gets
// the App's stop signal. Both must outlive the App.
AppServices offline_services(Clock& clock, const FakeWorkers& workers, Receiver<Signal>& stop,
                             Sender<DeviceListResult>& results);

}  // namespace vexa::testing
