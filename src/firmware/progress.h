// Where a flashing step reports how far it got: a stage text for the user
// and a fraction from 0 to 1. The firmware card and the FIRMWARE TOOLS page
// each have their own form, which forwards to its job's channel.
#pragma once

#include <string_view>

namespace vexa {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(std::string_view stage, float fraction) = 0;
};

}  // namespace vexa
