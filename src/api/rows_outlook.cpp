// What a front end does with the outlook of the rows.
#include "api/rows_outlook.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "base/memory_room.h"
#include "operator/messages.h"

namespace harvo {

namespace {

// Starts at 1 so that 0 counts as one digit; 9 gives 1, 10 gives 2 and 12345 gives 5.
int decimal_digits(std::size_t n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// "q.txt" gives ".", "/q.txt" gives "/" and "out/q.txt" gives "out"; the root needs its own case
// because the part before its slash is empty.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

double estimated_q_bytes(const RowsOutlook& outlook, bool binary) {
  const double entries = outlook.estimated_entries + static_cast<double>(outlook.points);
  if (binary) return entries * 12.0 + static_cast<double>(outlook.points) * 16.0;
  // Both indices are taken as wide as the largest one; 26 is the value's 23 characters, two spaces
  // and the line end. With 1000 points and 50000 estimated entries this is 51000 * (2 * 4 + 26) =
  // 1734000 bytes.
  return entries * (2.0 * decimal_digits(outlook.points) + 26.0);
}

double estimated_q_memory(const RowsOutlook& outlook, QInMemory form) {
  const double entries = outlook.estimated_entries + static_cast<double>(outlook.points);
  if (form == QInMemory::kTriplets) return entries * 16.0;
  // For the same 1000 points and 51000 entries: 612000 + 1001 * 4 = 616004 bytes, against 816000
  // as triplets.
  return entries * 12.0 + static_cast<double>(outlook.points + 1) * 4.0;
}

std::string far_points_line(const RowsOutlook& outlook, double bytes, const OutlookVoice& voice) {
  if (!outlook.width_set_by_far_points()) return std::string();
  const double per_point =
      outlook.points > 0 ? outlook.estimated_entries / static_cast<double>(outlook.points) : 0;
  return formatted(msg::kFarPointsFormat, voice.program, outlook.far_points,
                   outlook.far_points == 1 ? "" : "s", outlook.average_spacing,
                   outlook.average_spacing / outlook.median_spacing, outlook.median_spacing,
                   outlook.estimated_entries, bytes / 1e9, per_point, voice.adaptive);
}

Status check_rows_outlook(const RowsOutlook& outlook, const std::string& qpath, bool binary,
                          ConsoleSink& sink, const OutlookVoice& voice) {
  const double bytes = estimated_q_bytes(outlook, binary);
  const std::string line = far_points_line(outlook, bytes, voice);
  if (!line.empty()) sink.err(line);
  Status status;
  // A device, a pipe or /dev/null as Q: no folder's space to compare.
  struct stat st;
  // A path that does not exist yet fails stat and goes on to the folder check, as a regular file
  // does.
  if (::stat(qpath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return status;
  struct statvfs fs;
  // When the free space cannot be found out, the computation is allowed to go on.
  if (::statvfs(folder_of(qpath).c_str(), &fs) != 0) return status;
  const double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  // The size is an estimate, so a tenth is conceded: 10 GB is refused only when less than 9 GB is
  // free.
  if (0.9 * bytes > free_bytes) {
    status.code = StatusCode::kNoRoom;
    status.message = formatted(msg::kNoRoomFormat, voice.program, bytes / 1e9, qpath.c_str(),
                               free_bytes / 1e9);
  }
  return status;
}

Status check_rows_memory(const RowsOutlook& outlook, QInMemory form, ConsoleSink& sink,
                         const OutlookVoice& voice) {
  const double bytes = estimated_q_memory(outlook, form);
  const std::string line = far_points_line(outlook, bytes, voice);
  if (!line.empty()) sink.err(line);
  Status status;
  const MemoryRoom room = memory_room();
  // With no known bound room.bytes is infinity, so this comparison is false and the rows are
  // allowed.
  if (0.9 * bytes > room.bytes) {
    status.code = StatusCode::kNoRoom;
    status.message =
        formatted(msg::kNoMemoryRoomFormat, bytes / 1e9, room.bytes / 1e9, room.bound.c_str());
  }
  return status;
}

}  // namespace harvo
