#pragma once
// ServerKey: the stream server's public key: the key file's folder, held from the start, its
// watch, and the key's state as last read. A thread of its own waits on the watch, so a read
// learns whether the key changed without a system call. Safe from any thread.
//   ServerKey key("public_key.pem", log);
//   if (!key.Problem().empty()) ...;          // the server must not start
//   key.Look()->state;   key.Current()->state;  // a handshake's look; a read's
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/Mutex.h"
#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

inline constexpr const char* kPublicKeyFile = "public_key.pem";
inline constexpr int32_t kMinKeyBits = 2048;
inline constexpr size_t kMaxPublicKeyFileBytes = 64 << 10;

enum class KeyState { kNone, kKey, kBroken };
struct PublicKey {
  KeyState state = KeyState::kNone;
  std::optional<RsaPublicKey> key;
  std::string text;  // the state for the operator: KeyStateText's line
  std::string why;   // kBroken: why no key is in force ("the key file ... is a symbolic link")
};

// The key file is read only in the folder held since the key was made, which no one but this
// program's user and root can change (or Problem says why the server must not start). It is
// taken only as a regular file (never through a link, never waiting on a FIFO), owned by this
// program's user or root, writable by neither group nor others, while its folder is still owned
// by one of them and writable by neither group nor others, holding an RSA public key of at
// least kMinKeyBits. A key file with more than one name (hard links) when the server starts is
// a Problem too; one that gets another name later is watched through all of them. A key file
// that is there but fails any of that is kBroken: nothing is
// described or opened in the clear while the operator meant it encrypted. Once a key has been
// in force, an absent key is kBroken too, until a usable key is back. Each change of the
// state is logged once, through the log given.
//
// Look reads the state again when the watch reports a change to the folder (its names, its
// owner and mode), the key file (through any of its names) or the mounts (one look at it);
// writes to other files in the folder, their times and modes, wake nothing;
// without a watch, when the file or its folder changed since it was last read, or when that
// cannot be told. Current gives the state as the watch's thread left it: that thread takes
// the watch's notices as they come and marks the state to be read again, which the next
// Current or Look does; without the thread Current is Look.
//
// FLock guards everything but the thread; it is taken alone (no other lock is held or taken
// under it; the log line is written after it is released). The thread takes FLock for each
// notice; the destructor cancels the watch's wait and joins it.
class ServerKey {
 public:
  using LogLine = std::function<void(const std::string& line)>;

  // Opens and checks the folder of key_file and watches it. seals: the server seals its keyed
  // answers for the clients that ask (the state's text says so).
  ServerKey(std::string key_file, LogLine log, bool seals = true);
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  // Why the server must not start (the key's folders and how to fix them); empty when it may.
  const std::string& Problem() const { return FProblem; }
  // The state now, read again when it changed; logged when log_change and it differs from the
  // last one seen.
  std::shared_ptr<const PublicKey> Look(bool log_change = true);
  // The handshake's answer of the server instance under the key's state now (Look):
  // client_tag, encrypted for the key file when one is in force (SealGivenText of it when seal,
  // the seal the server gives the session, is one, followed by instance when the handshake
  // asked for it too: asks_instance); nothing when no usable key is there or
  // the tag cannot be encrypted. keyed (optional) receives whether a key is in force.
  std::optional<std::vector<uint8_t>> HandshakeAnswerBytes(const std::string& client_tag,
                                                           const GuidBytes& instance, SealForm seal,
                                                           bool* keyed = nullptr,
                                                           bool asks_instance = false);
  // A session's own answer (drive details, the look-up, the count) as encode makes it with the
  // encoder of the key's state now (Look): keyed while a key is in force, sealed in seal, the
  // form the session's handshake chose. nullopt (the answer is refused) while the key is
  // broken, or when encode cannot make it.
  using SessionEncode =
      std::function<std::optional<std::vector<uint8_t>>(const SessionAnswerEncoder& encoder)>;
  std::optional<std::vector<uint8_t>> SessionAnswer(SealForm seal, const SessionEncode& encode);
  // The key of an instance opened now, under the key's state (Look): none while no key is in
  // force; with one a fresh session key and its text encrypted for the key file, which the open
  // answer carries. why, not empty, refuses the open: the key is broken, or the session key
  // could not be encrypted.
  struct InstanceKey {
    std::optional<SessionKey> session;
    std::string key_text;
    std::string why;
  };
  InstanceKey NewInstanceKey();
  // The state as last read, unless the watch's thread marked it to be read again (then Look).
  std::shared_ptr<const PublicKey> Current();
  // Tests: takes the notices the watch holds now, as its thread would.
  void TakeNotices();

 private:
  // What the key file and its folder are now, as far as their reading depends on it.
  struct Stamp {
    std::optional<FileStatus> file;  // nullopt: nothing there
    std::optional<FileStatus> folder;
    bool operator==(const Stamp&) const;
  };
  void OpenFolder();
  // The state kept when nothing changed since it was read; null: read again (FLock held).
  std::shared_ptr<const PublicKey> KeptLocked(std::optional<Stamp>& stamp) DS_REQUIRES(FLock);
  // Reads the file into a new state (FLock held); what says which line to log.
  std::shared_ptr<PublicKey> ReadLocked(const char*& what) DS_REQUIRES(FLock);
  void WatchThread();

  const std::string FKeyFile;  // as configured
  const std::string FName;     // the key file's name in its folder
  const std::string FWhere;    // its absolute path, for the texts
  const bool FSeals;           // the texts say that answers are sealed for clients that ask
  const LogLine FLog;
  TrustedFolder FFolder;  // held; invalid: the server does not start
  std::string FProblem;   // why the server does not start; empty: it may
  Mutex FLock;
  FolderWatch FWatch;  // changes in the folder and to the key; invalid: stamps compared
  // The watch told of a change the state does not show yet.
  bool FStale DS_GUARDED_BY(FLock) = false;
  // The watch's thread takes the notices: Current looks at nothing.
  bool FPushed DS_GUARDED_BY(FLock) = false;
  // The state's text when last looked at; empty: none seen yet.
  std::string FText DS_GUARDED_BY(FLock);
  // A key has been in force: its absence is no longer "none".
  bool FWasInForce DS_GUARDED_BY(FLock) = false;
  // The state last read; null: none yet.
  std::shared_ptr<const PublicKey> FRead DS_GUARDED_BY(FLock);
  // What the state was read from; nullopt: read again.
  std::optional<Stamp> FReadStamp DS_GUARDED_BY(FLock);
  std::thread FThread;  // waits on FWatch
};

}  // namespace ds
