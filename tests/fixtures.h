// Shared helpers of the tests: scratch folders, clouds built in code, M model
// and point format files, and running the harvo program.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fixtures {

typedef std::vector<std::vector<double>> Points;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/harvo-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the programs a test runs, and puts back
// what it was when the test ends (also when an assertion ends it early).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* was = std::getenv(name);
    had_ = was != nullptr;
    if (had_) was_ = was;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), was_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, was_;
  bool had_ = false;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// n points uniformly on the unit sphere, seeded.
inline Points unit_sphere(std::size_t n, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Points pts;
  while (pts.size() < n) {
    double x = g(rng), y = g(rng), z = g(rng);
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r < 1e-12) continue;
    pts.push_back({x / r, y / r, z / r});
  }
  return pts;
}

// Points of the unit sphere, seeded; those in the lower half (z < 0) kept
// with probability `keep`: an unevenly sampled cloud.
inline Points uneven_sphere(std::size_t n, double keep, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Points pts;
  while (pts.size() < n) {
    const double x = g(rng), y = g(rng), z = g(rng);
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r < 1e-12) continue;
    const bool kept = z >= 0 || u(rng) < keep;
    if (kept) pts.push_back({x / r, y / r, z / r});
  }
  return pts;
}

// The (m x m) regular grid with unit spacing in the plane z = 0.
inline Points flat_grid(int m) {
  Points pts;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) pts.push_back({double(a), double(b), 0.0});
  return pts;
}

// n points uniformly in the unit square of the plane z = 0, seeded.
inline Points flat_patch(std::size_t n, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Points pts;
  for (std::size_t k = 0; k < n; ++k) pts.push_back({u(rng), u(rng), 0.0});
  return pts;
}

// Two unit squares of n random points each, the second `gap` above the
// first: one thin slab when the gap is below the kernel width, two sheets
// that only the kernel's reach joins when it is a little above.
inline Points two_sheets(std::size_t n, double gap, unsigned seed = 3) {
  Points pts = flat_patch(n, seed);
  for (auto p : flat_patch(n, seed + 1)) pts.push_back({p[0], p[1], gap});
  return pts;
}

// A uniform sphere of n points with k points hung below it on a disc of
// radius `radius` at height -1 - gap: a patch whose coupling to the sphere
// falls with the gap (the bottom of a scan with a few stray points).
inline Points sphere_with_hanging_patch(std::size_t n, double gap, int k, double radius,
                                        double dx = 0.0) {
  Points pts = unit_sphere(n, 11);
  for (int i = 0; i < k; ++i) {
    const double a = 2.4 * 2 * 3.141592653589793 * i / k * 1.618,
                 r = radius * std::sqrt((i + 0.5) / k);
    pts.push_back({dx + r * std::cos(a), r * std::sin(a), -1 - gap});
  }
  return pts;
}

// An M model of the points, one "Vertex k x y z" line each, full precision.
inline std::string m_model(const Points& pts) {
  std::string s = "# made by the tests\n";
  char line[160];
  for (std::size_t k = 0; k < pts.size(); ++k) {
    std::snprintf(line, sizeof line, "Vertex %zu %.17g %.17g %.17g\n", k + 1, pts[k][0], pts[k][1],
                  pts[k][2]);
    s += line;
  }
  return s;
}

// The points as a file of one of the other formats harvo reads ("ply" ASCII,
// "ply_le" / "ply_be" binary little / big endian doubles, "off", "obj",
// "xyz"), with %.17g text, so that every format reads to the same doubles.
inline std::string point_file(const Points& pts, const std::string& format) {
  auto text = [](const std::vector<double>& p) {
    char line[100];
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
    return std::string(line);
  };
  const std::string n = std::to_string(pts.size());
  std::string s;
  if (format.compare(0, 3, "ply") == 0) {
    const bool big = format == "ply_be", binary = format != "ply";
    s = std::string("ply\nformat ") +
        (!binary ? "ascii"
         : big   ? "binary_big_endian"
                 : "binary_little_endian") +
        " 1.0\nelement vertex " + n +
        "\nproperty double x\nproperty double y\nproperty double z\nend_header\n";
    const unsigned one = 1;
    const bool host_big = *reinterpret_cast<const unsigned char*>(&one) == 0;
    for (const auto& p : pts) {
      if (!binary) {
        s += text(p);
        continue;
      }
      for (double c : p) {
        char bytes[sizeof c];
        std::memcpy(bytes, &c, sizeof c);
        if (big != host_big) std::reverse(bytes, bytes + sizeof c);
        s.append(bytes, sizeof c);
      }
    }
  } else if (format == "off") {
    s = "OFF\n" + n + " 0 0\n";
    for (const auto& p : pts) s += text(p);
  } else if (format == "obj") {
    for (const auto& p : pts) s += "v " + text(p);
  } else {
    for (const auto& p : pts) s += text(p);
  }
  return s;
}

// A small file system (a tmpfs of `bytes`) on a fresh folder, in a mount
// namespace of this test process's own: its children see it, nothing else
// does, and it goes with the process. Where no namespace or mount can be
// made (a container without the privilege, unprivileged user namespaces
// switched off), mounted() is false and why() says so.
class SmallFolder {
 public:
  explicit SmallFolder(std::size_t bytes) {
    if (!private_mounts()) return;
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("harvo-test", dir_.path().c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFolder() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }

 private:
  // This process in a mount namespace of its own whose mounts do not
  // propagate: as root directly, otherwise inside a user namespace.
  bool private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        return false;
      }
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs `program` (a path, or a quoted command prefix such as an mpirun line)
// with the given arguments, capturing both streams into files of `dir`.
inline Run run_command(const std::string& program, const std::vector<std::string>& args,
                       const TempDir& dir) {
  std::string cmd = program;
  for (const std::string& a : args) cmd += " '" + a + "'";
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  cmd += " >'" + out + "' 2>'" + err + "' </dev/null";
  Run r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Runs `program` (a shell command head: variables, `ulimit`, `trap`, then
// the program) like run_command, with the status as a shell reports it:
// 128 + N for a process ended by signal N.
inline Run run_shell_status(const std::string& head, const std::string& program,
                            const std::vector<std::string>& args, const TempDir& dir) {
  std::string cmd = "'" + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  cmd = "(" + head + "\n exec " + cmd + " >'" + out + "' 2>'" + err + "' </dev/null)";
  Run r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Runs the harvo program with the given arguments, capturing both streams.
inline Run run_harvo(const std::vector<std::string>& args, const TempDir& dir) {
  return run_command(std::string("'") + HARVO_BINARY + "'", args, dir);
}

// Triplets of a Q file.
struct Triplet {
  int i, j;
  double v;
};
inline std::vector<Triplet> read_q(const std::string& path) {
  std::vector<Triplet> t;
  std::ifstream in(path);
  Triplet x;
  while (in >> x.i >> x.j >> x.v) t.push_back(x);
  return t;
}
inline std::vector<double> read_b(const std::string& path) {
  std::vector<double> b;
  std::ifstream in(path);
  double v;
  while (in >> v) b.push_back(v);
  return b;
}

}  // namespace fixtures
