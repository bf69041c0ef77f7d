// A program that starts the modules, makes a data store, shuts the modules down and returns 0.
// Its exit code tells whether shut-down ended every thread the modules own before it withdrew
// what those threads use: a thread that raises past its body ends the process (134).
//   shutdown_program named|first-use [event] [late-timer]
// named: the program names the entries library's modules, as the programs do; first-use: it
// does not, and the store registry is made by its first use. event: the store sends an event,
// so that the registry's timer runs while the modules shut down. late-timer: after shut-down a
// timer is made and runs, finding the process-wide lock withdrawn.
#include <atomic>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  bool named = false, event = false, late_timer = false;
  for (int i = 1; i < argc; ++i) {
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
