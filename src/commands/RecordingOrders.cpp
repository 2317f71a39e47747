/*
 * Reads requests until a start or stop message arrives, skipping every other kind unanswered, and
 * treats end of input as stop.
 */
#include "commands/RecordingOrders.hpp"

#include <variant>

namespace vorlet {

RecordingOrder nextStartOrStop(LineIO& io) {
  while (const std::optional<Request> request = io.nextRequest()) {
    if (std::holds_alternative<RecordStartMessage>(*request)) return RecordingOrder::start;
    if (std::holds_alternative<RecordStopMessage>(*request)) return RecordingOrder::stop;
  }
  return RecordingOrder::stop;
}

}  // namespace vorlet
