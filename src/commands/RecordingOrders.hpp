#pragma once
#include "protocol/LineIO.hpp"

namespace vorlet {

enum class RecordingOrder { start, stop };

// The parent's next "start" or "stop" during a recording. Other requests get
// no reply; the end of input counts as "stop", since no order can follow.
RecordingOrder nextStartOrStop(LineIO& io);

}  // namespace vorlet
