// What the programs do when a signal stops them: SIGTERM, SIGHUP, SIGINT and
// SIGXFSZ (a file-size limit) remove the run's temporaries and end the
// process with one line on standard error and status 128 + the signal.
//
// The handler does only async-signal-safe work: it walks a fixed table of
// sets of temporary paths (each path copied into memory of its own when it
// is registered, published with atomic stores), unlink(2)s the paths of
// every set whose renames have not begun, writes a line built when the
// handlers were installed, and ends the process: SIGTERM, SIGHUP and SIGINT
// are raised again with their default action, SIGXFSZ ends with _exit(153)
// (no core file). It may run on any thread.
//
// Each set has a state that the owner and the handler change only by
// compare-and-swap, so exactly one of them decides its fate:
//   armed     the handler may remove the set's paths;
//   renaming  the commit record exists and the renames have begun: the
//             handler leaves every path, for the next run to roll forward;
//   cleaning  the handler is removing the paths: an owner that finds this
//             state removes what it made itself and waits for the end.
//
// The module does not install the handlers (the interpreter owns its
// signals); the table is kept all the same, at no cost.
#pragma once

#include <string>

namespace harvo {

// Installs the handlers of SIGTERM, SIGHUP, SIGINT and SIGXFSZ for the
// program `program` (the name in the line). A signal that is ignored when
// the program starts (nohup, `trap '' XFSZ`) stays ignored; an ignored
// SIGXFSZ makes a write past the limit fail with EFBIG instead, which the
// programs report as a failed write ("file too large"). Call once, early in
// main(), before threads start. A null `program` prints no line (harvo-mpi's
// ranks but rank 0).
void install_stop_handlers(const char* program);

// The program has said its last line (a refusal or a failure): a stop
// signal from now on still removes the temporaries and ends the process,
// but writes no line of its own, so that a run that failed is not also
// reported as stopped (mpirun sends SIGTERM to the processes still running
// when another one has ended with a failure). Async-signal-safe; may be
// called on any thread.
void stop_handlers_quiet();

// Opens a set of temporaries in the table; -1 when the table is full (the
// set is then simply not cleaned up on a signal). Never throws.
int stop_set_open();

// Registers `path` in the set (before the file is created, so that a signal
// between the two cannot miss it). Never throws.
void stop_set_add(int set, const std::string& path);

// Forgets the path registered last (its file could not be made: the name
// may be another process's file).
void stop_set_forget_last(int set);

// Called after a registered file was created: when the handler is already
// cleaning the set (a signal arrived on another thread in between), removes
// `path` and waits for the process to end.
void stop_set_created(int set, const std::string& path);

// The renames of the set begin: from now on the handler leaves its paths.
// When the handler is already cleaning the set, waits for the process to
// end instead of returning.
void stop_set_begin_renames(int set);

// Closes the set (its files are renamed or removed) and frees its entry.
void stop_set_close(int set);

// Sends `signal` to this process when the environment variable
// HARVO_TEST_SIGNAL_AT is "POINT:SIGNAL" for this `point`, for the tests of
// a stop at a known moment ("staged": the temporaries were just made;
// "commit": they are written, before the commit; "rename": just before the
// second rename of a commit).
void test_signal_at(const char* point);

}  // namespace harvo
