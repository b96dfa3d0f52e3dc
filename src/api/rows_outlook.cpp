// What a program does with the outlook of the rows.
#include "api/rows_outlook.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "operator/messages.h"

namespace harvo {

namespace {

int decimal_digits(std::size_t n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

double estimated_q_bytes(const RowsOutlook& outlook, bool binary) {
  const double entries = outlook.estimated_entries + static_cast<double>(outlook.points);
  if (binary) return entries * 12.0 + static_cast<double>(outlook.points) * 16.0;
  return entries * (2.0 * decimal_digits(outlook.points) + 26.0);
}

Status check_rows_outlook(const RowsOutlook& outlook, const std::string& qpath, bool binary,
                          ConsoleSink& sink) {
  const double bytes = estimated_q_bytes(outlook, binary);
  if (outlook.width_set_by_far_points()) {
    const double per_point =
        outlook.points > 0 ? outlook.estimated_entries / static_cast<double>(outlook.points) : 0;
    sink.errf(msg::kHarvoFarPointsFormat, outlook.far_points, outlook.far_points == 1 ? "" : "s",
              outlook.average_spacing, outlook.average_spacing / outlook.median_spacing,
              outlook.median_spacing, outlook.estimated_entries, bytes / 1e9, per_point);
  }
  Status status;
  // A device, a pipe or /dev/null as Q: no folder's space to compare.
  struct stat st;
  if (::stat(qpath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return status;
  struct statvfs fs;
  if (::statvfs(folder_of(qpath).c_str(), &fs) != 0) return status;
  const double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  if (0.9 * bytes > free_bytes) {
    status.code = StatusCode::kNoRoom;
    status.message = formatted(msg::kHarvoNoRoomFormat, bytes / 1e9, qpath.c_str(),
                               free_bytes / 1e9);
  }
  return status;
}

}  // namespace harvo
