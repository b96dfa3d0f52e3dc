// Before any shared library starts (the executable's .preinit_array runs
// ahead of every library's constructors): the system OpenBLAS starts its
// threads in its constructor, before main, and under a limit of the address
// space those threads fail to start or spin on buffers they cannot map
// (harvo-eigs then hangs or ends with status 130, even for --version). So
// when the address space or the data segment is limited (ulimit -v, -d), or
// the command line asks only for --version or --help, and the user set no
// thread count of their own, the program starts itself again at once
// (execve of /proc/self/exe, the same arguments) with OPENBLAS_NUM_THREADS=1
// and OMP_NUM_THREADS=1 added to its environment: one BLAS thread, no
// thread to start, the same results. (setenv is no use this early: the C
// library's own start-up, which comes after, resets the environment.) Where
// /proc/self/exe cannot be run, the program goes on as it is.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

bool limited(int resource) {
  struct rlimit limit;
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

constexpr int kMostVariables = 4096;
char* g_environment[kMostVariables + 3];
char g_blas[] = "OPENBLAS_NUM_THREADS=1";
char g_omp[] = "OMP_NUM_THREADS=1";

bool named(const char* variable, const char* name) {
  const std::size_t length = std::strlen(name);
  return std::strncmp(variable, name, length) == 0 && variable[length] == '=';
}

void one_blas_thread_where_needed(int argc, char** argv, char** env) {
  if (argv == nullptr || env == nullptr) return;
  bool only_text = false;
  for (int k = 1; k < argc && argv[k] != nullptr; ++k)
    if (std::strcmp(argv[k], "--version") == 0 || std::strcmp(argv[k], "--help") == 0 ||
        std::strcmp(argv[k], "-h") == 0)
      only_text = true;
  if (!only_text && !limited(RLIMIT_AS) && !limited(RLIMIT_DATA)) return;
  int count = 0;
  for (; env[count] != nullptr; ++count) {
    if (named(env[count], "OPENBLAS_NUM_THREADS") || named(env[count], "OMP_NUM_THREADS")) return;
    if (count >= kMostVariables) return;
    g_environment[count] = env[count];
  }
  g_environment[count] = g_blas;
  g_environment[count + 1] = g_omp;
  g_environment[count + 2] = nullptr;
  execve("/proc/self/exe", argv, g_environment);  // returns only on failure
}

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const harvo_eigs_blas_start)(
    int, char**, char**) = one_blas_thread_where_needed;
