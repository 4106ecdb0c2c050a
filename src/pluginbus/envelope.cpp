// The text form of envelope directions.
#include "pluginbus/envelope.h"

namespace talvane::pluginbus {

std::string_view EnvelopeDirectionText(EnvelopeDirection direction) {
  return direction == EnvelopeDirection::kIn ? "in" : "out";
}

}  // namespace talvane::pluginbus
