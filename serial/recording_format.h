// The recording format's fixed words, for its one writer (recording_writer.h) and its reader
// in the simulated reader: header-only, so that the simulator needs nothing of the core.
#pragma once

namespace zr {

inline constexpr char kRecordingHeader[] = "# idcard recording 1";

enum class ChunkDirection { AppToReader, ReaderToApp };

// "app>reader", "reader>app": the direction as a recording writes it.
inline const char *direction_label(ChunkDirection direction) {
    return direction == ChunkDirection::AppToReader ? "app>reader" : "reader>app";
}

}  // namespace zr
