#pragma once
// ReadSessions: the ways a client reads from the stream server, under each of which the server
// tests run every request: a name for the trace, whether the session is keyed (its answers
// AES-256 encrypted) and the read options it sets.
//   const Session sessions[] = {{"plain", false, {}}, {"encrypted", true, {.hashed = true}}};
//   for (const Session& s : sessions) { ServerHarness h({.with_key = s.key}); ... }
#include "tests/server/ServerHarness.h"

namespace ds::testing {

struct Session {
  const char* name;
  bool key;  // the harness has a key and the client hands it over
  ReadOptions read;
};

}  // namespace ds::testing
