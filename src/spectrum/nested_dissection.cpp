// Nested dissection of a symmetric matrix's graph (see nested_dissection.h).
#include "spectrum/nested_dissection.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef HARVO_HAVE_METIS
#include <metis.h>
#endif

namespace harvo::eigs {

#ifdef HARVO_HAVE_METIS

namespace {

// Levels of separators above the parts ordered whole: 2 levels, 4 parts.
constexpr int kDepth = 2;

// An undirected graph in compressed form, METIS's types.
struct Graph {
  std::vector<idx_t> start;  // n + 1
  std::vector<idx_t> adjacent;
  std::size_t size() const { return start.size() - 1; }
};

// The subgraph induced by the vertices `ids` of g, renumbered 0..m-1 in the
// order of ids. `local` is a scratch array of g's size, all -1 on entry and
// on return.
Graph induced(const Graph& g, const std::vector<idx_t>& ids, std::vector<idx_t>& local) {
  const std::size_t m = ids.size();
  for (std::size_t k = 0; k < m; ++k)
    local[static_cast<std::size_t>(ids[k])] = static_cast<idx_t>(k);
  Graph s;
  s.start.resize(m + 1);
  std::size_t count = 0;
  for (idx_t v : ids)
    for (idx_t p = g.start[static_cast<std::size_t>(v)];
         p < g.start[static_cast<std::size_t>(v) + 1]; ++p)
      count += local[static_cast<std::size_t>(g.adjacent[static_cast<std::size_t>(p)])] >= 0;
  s.adjacent.reserve(count);
  for (std::size_t k = 0; k < m; ++k) {
    s.start[k] = static_cast<idx_t>(s.adjacent.size());
    const std::size_t v = static_cast<std::size_t>(ids[k]);
    for (idx_t p = g.start[v]; p < g.start[v + 1]; ++p) {
      const idx_t l = local[static_cast<std::size_t>(g.adjacent[static_cast<std::size_t>(p)])];
      if (l >= 0) s.adjacent.push_back(l);
    }
  }
  s.start[m] = static_cast<idx_t>(s.adjacent.size());
  for (idx_t v : ids) local[static_cast<std::size_t>(v)] = -1;
  return s;
}

// A stretch of the order: `ids` (the whole graph's indices) as they stand
// (a separator), or, with a graph, in the order METIS_NodeND gives that graph
// (a part, graph vertex k being ids[k]).
struct Stretch {
  std::vector<idx_t> ids;
  Graph graph;
  bool part = false;
};

// The stretches of g, whose vertex k is ids[k]: with depth > 0 and at least
// min_split vertices, those of the two sides of a vertex separator, then the
// separator; else g as one part. False when METIS fails.
bool dissect(Graph g, std::vector<idx_t> ids, int depth, std::size_t min_split,
             std::vector<Stretch>& out) {
  const std::size_t m = g.size();
  if (depth == 0 || m < min_split || g.adjacent.empty()) {
    out.push_back(Stretch{std::move(ids), std::move(g), true});
    return true;
  }
  idx_t nv = static_cast<idx_t>(m), separator_size = 0;
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  std::vector<idx_t> part(m);
  if (METIS_ComputeVertexSeparator(&nv, g.start.data(), g.adjacent.data(), nullptr, options,
                                   &separator_size, part.data()) != METIS_OK)
    return false;
  std::vector<idx_t> side[3];  // A, B, the separator: local indices
  for (std::size_t k = 0; k < m; ++k)
    side[part[k] == 0 ? 0 : part[k] == 1 ? 1 : 2].push_back(static_cast<idx_t>(k));
  std::vector<idx_t>().swap(part);
  Graph sub[2];
  {
    std::vector<idx_t> local(m, -1);
    sub[0] = induced(g, side[0], local);
    sub[1] = induced(g, side[1], local);
  }
  g = Graph();
  std::vector<idx_t> global[3];
  for (int s = 0; s < 3; ++s) {
    global[s].reserve(side[s].size());
    for (idx_t v : side[s]) global[s].push_back(ids[static_cast<std::size_t>(v)]);
  }
  std::vector<idx_t>().swap(ids);
  if (!dissect(std::move(sub[0]), std::move(global[0]), depth - 1, min_split, out) ||
      !dissect(std::move(sub[1]), std::move(global[1]), depth - 1, min_split, out))
    return false;
  out.push_back(Stretch{std::move(global[2]), Graph(), false});
  return true;
}

// METIS_NodeND of a part into `to` (its size), as the whole graph's indices.
bool order_part(const Stretch& s, idx_t* to) {
  const std::size_t m = s.ids.size();
  if (s.graph.adjacent.empty()) {  // no edge: any order is free of fill
    std::copy(s.ids.begin(), s.ids.end(), to);
    return true;
  }
  idx_t nv = static_cast<idx_t>(m);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  std::vector<idx_t> perm(m), inverse(m);
  if (METIS_NodeND(&nv, const_cast<idx_t*>(s.graph.start.data()),
                   const_cast<idx_t*>(s.graph.adjacent.data()), nullptr, options, perm.data(),
                   inverse.data()) != METIS_OK)
    return false;
  for (std::size_t k = 0; k < m; ++k) to[k] = s.ids[static_cast<std::size_t>(perm[k])];
  return true;
}

// The parts ordered at the same time, each by a child process writing into
// memory shared with this one. METIS keeps its random state in globals of
// the library, so threads calling it at once would disturb each other's
// sequence (and the order would change from run to run); processes do not.
// Small parts, and any part whose child could not be started or failed, are
// ordered here, one after the other. Either way each part gets METIS_NodeND's
// order of its graph, so the result does not depend on how it was run.
bool order_parts(const std::vector<Stretch>& stretches, std::size_t n, std::vector<idx_t>& out) {
  out.assign(n, 0);
  const std::size_t bytes = std::max<std::size_t>(1, n) * sizeof(idx_t);
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  idx_t* result = shared == MAP_FAILED ? out.data() : static_cast<idx_t*>(shared);
  std::vector<pid_t> child(stretches.size(), -1);
  std::vector<std::size_t> offset(stretches.size());
  std::size_t at = 0;
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    offset[s] = at;
    at += stretches[s].ids.size();
    if (shared == MAP_FAILED || !stretches[s].part || stretches[s].ids.size() < 1000) continue;
    std::fflush(nullptr);  // no buffered output is duplicated into the child
    child[s] = fork();
    if (child[s] == 0) _exit(order_part(stretches[s], result + offset[s]) ? 0 : 1);
  }
  bool ok = true;
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    const Stretch& st = stretches[s];
    bool done = false;
    if (child[s] > 0) {
      // A child that cannot be waited for (SIGCHLD ignored by the calling
      // program reaps it unseen) counts as failed: its part is ordered here.
      int status = 0;
      pid_t waited;
      while ((waited = waitpid(child[s], &status, 0)) < 0 && errno == EINTR) {
      }
      done = waited == child[s] && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done) continue;
    if (st.part)
      ok = ok && order_part(st, result + offset[s]);
    else
      std::copy(st.ids.begin(), st.ids.end(), result + offset[s]);
  }
  if (shared != MAP_FAILED) {
    std::copy(result, result + n, out.begin());
    munmap(shared, bytes);
  }
  return ok;
}

bool order_graph(std::size_t n, const int64_t* col_start, const int64_t* row,
                 std::vector<int64_t>& perm, std::string& error, std::size_t min_split) {
  // The adjacency of every vertex: the lower triangle's column and its
  // transpose, the diagonal left out.
  std::size_t entries = 0;
  for (std::size_t j = 0; j < n; ++j)
    for (int64_t p = col_start[j]; p < col_start[j + 1]; ++p)
      entries += static_cast<std::size_t>(row[p]) != j ? 2 : 0;
  if (n >= static_cast<std::size_t>(std::numeric_limits<idx_t>::max()) ||
      entries >= static_cast<std::size_t>(std::numeric_limits<idx_t>::max())) {
    error = "the graph of " + std::to_string(entries) + " adjacency entries is too large for METIS";
    return false;
  }
  Graph g;
  g.start.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (int64_t p = col_start[j]; p < col_start[j + 1]; ++p) {
      const std::size_t i = static_cast<std::size_t>(row[p]);
      if (i == j) continue;
      ++g.start[i + 1];
      ++g.start[j + 1];
    }
  for (std::size_t j = 0; j < n; ++j) g.start[j + 1] += g.start[j];
  g.adjacent.resize(entries);
  {
    std::vector<idx_t> next(g.start.begin(), g.start.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      for (int64_t p = col_start[j]; p < col_start[j + 1]; ++p) {
        const std::size_t i = static_cast<std::size_t>(row[p]);
        if (i == j) continue;
        g.adjacent[static_cast<std::size_t>(next[i]++)] = static_cast<idx_t>(j);
        g.adjacent[static_cast<std::size_t>(next[j]++)] = static_cast<idx_t>(i);
      }
  }
  std::vector<idx_t> ids(n);
  for (std::size_t k = 0; k < n; ++k) ids[k] = static_cast<idx_t>(k);
  std::vector<Stretch> stretches;
  std::vector<idx_t> out;
  if (!dissect(std::move(g), std::move(ids), kDepth, std::max<std::size_t>(min_split, 2),
               stretches) ||
      !order_parts(stretches, n, out)) {
    error = "METIS could not order the graph of " + std::to_string(n) + " vertices";
    return false;
  }
  // Every vertex exactly once, or CHOLMOD orders by itself.
  std::vector<char> seen(n, 0);
  for (idx_t v : out) {
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[static_cast<std::size_t>(v)]) {
      error = "internal: the nested dissection of " + std::to_string(n) +
              " vertices is not a permutation";
      return false;
    }
    seen[static_cast<std::size_t>(v)] = 1;
  }
  perm.assign(out.begin(), out.end());
  return true;
}

}  // namespace

bool nested_dissection_available() { return true; }

bool nested_dissection(std::size_t n, const int64_t* col_start, const int64_t* row,
                       std::vector<int64_t>& perm, std::string& error, std::size_t min_split) {
  perm.clear();
  const bool ok = order_graph(n, col_start, row, perm, error, min_split);
#ifdef __GLIBC__
  // The graphs were freed into the heap, which keeps the pages; the factor
  // made next is the run's peak of memory. Give them back.
  malloc_trim(0);
#endif
  return ok;
}

#else  // no metis.h: the factor's library orders by itself

bool nested_dissection_available() { return false; }

bool nested_dissection(std::size_t, const int64_t*, const int64_t*, std::vector<int64_t>& perm,
                       std::string& error, std::size_t) {
  perm.clear();
  error = "harvo-eigs was built without METIS's interface (libmetis-dev)";
  return false;
}

#endif

}  // namespace harvo::eigs
