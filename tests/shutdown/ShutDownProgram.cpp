// A program that starts the modules, makes a data store, shuts the modules down and returns 0.
// Its exit code tells whether shut-down ended every thread the modules own before it withdrew
// what those threads use: a thread that raises past its body ends the process (134).
//   shutdown_program [repeat N] named|first-use [event] [late-timer]
// named: the program names the entries library's modules, as the programs do; first-use: it
// does not, and the store registry is made by its first use. event: the store sends an event,
// so that the registry's timer runs while the modules shut down. late-timer: after shut-down a
// timer is made and runs, finding the process-wide lock withdrawn.
// repeat N: the program forks N times, one child after the other, before it starts anything;
// each child runs the program from its start to its exit, cheaper than a process started
// afresh. It ends with the number of runs that did not end with 0 (at most 100), and prints
// the children's exit statuses when there are such runs.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "entries/startup/EntriesStartUp.h"
#include "entries/store/DataStorage.h"
#include "entries/store/DataStores.h"
#include "foundation/startup/Modules.h"
#include "foundation/timers/OneShotTimer.h"
#include "foundation/trace/UDebug.h"

namespace {

std::atomic<int> g_delivered{0};

struct Counter {
  void OnEvent(const ds::TDataEventRecord&) {
    ds::Debugger().SendEvent("shutdown program", "event delivered");
    g_delivered.fetch_add(1);
  }
};

// The exit status of a child: its exit code, or 128 + the signal that ended it.
int ChildStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "repeat") {
    const std::string_view text = argv[2];
    int runs = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), runs).ec != std::errc() ||
        runs <= 0) {
      std::fprintf(stderr, "bad repeat count %s\n", argv[2]);
      return 2;
    }
    std::map<int, int> statuses;
    for (int i = 0; i < runs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        first = 3;
        break;
      }
      ++statuses[pid < 0 ? 254 : ChildStatus(pid)];
    }
    if (first != 3) {
      const int failed = runs - statuses[0];
      if (failed != 0) {
        for (const auto& [status, count] : statuses) {
          std::fprintf(stderr, "status %d: %d of %d runs\n", status, count, runs);
        }
      }
      return failed > 100 ? 100 : failed;
    }
  }
  bool named = false, event = false, late_timer = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "named") {
      named = true;
    } else if (arg == "event") {
      event = true;
    } else if (arg == "late-timer") {
      late_timer = true;
    } else if (arg != "first-use") {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (named) ds::RegisterEntriesModules();
  ds::InitModules();
  Counter counter;
  ds::TDataStoreBase* store =
      ds::GlobalDataStores().RegisterDataStore(ds::TDataStore::StaticClass(), "Shut-down case", "");
  if (store == nullptr) return 3;
  if (event) {
    store->EventsSubscribe(ds::TDataEventNotify::Of<&Counter::OnEvent>(&counter));
    store->BroadcastEvent(ds::TDataEventRecord::New(ds::etChanged, ds::stDataStore, store));
  }
  ds::FinalizeModules();
  if (late_timer) {
    ds::TConsoleTimer timer("Late Timer");
    timer.SetOnTimer([](ds::TObject*) { ds::Debugger().SendEvent("shutdown program", "late"); });
    timer.EnableAndRun();
  }
  return 0;
}
