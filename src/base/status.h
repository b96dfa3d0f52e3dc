// The outcome of a library step: kOk, or what failed with one line (no
// program name, no line end) that names it, the file, index or value
// included. The library's routines report failure this way; the programs
// print the line and set their exit status, the Python module raises it.
// (The published routines of compat/ keep their own return values.)
#pragma once

#include <string>

namespace harvo {

enum class StatusCode {
  kOk,
  // The operator's refusals (operator/operator_core.h).
  kTooFewPoints,
  kNotFinite,
  kCoordinateRange,
  kBadSpacing,
  kNoPositiveArea,
  kBadNormals,
  // A model that cannot be read: not opened, malformed, or without a vertex.
  kUnreadableModel,
  // The result would not fit where it is to be written.
  kNoRoom,
  // A step of a run shared among processes stopped because another process
  // failed (that process reports why; no message here).
  kStopped,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
};

}  // namespace harvo
