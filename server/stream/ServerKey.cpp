#include "server/stream/ServerKey.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "foundation/system/FileVersion.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {

namespace {

// A file system stamps times from a coarse clock: a file rewritten within one tick of its
// last change may keep its times and size. What changed this recently is read again.
constexpr int64_t kStampSettleNs = 2'000'000'000;

// Whether a and b are the same file with the same owner and mode, and, when content, the same
// size and times.
bool SameFileStatus(const std::optional<FileStatus>& a, const std::optional<FileStatus>& b,
                    bool content) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const bool same = a->kind == b->kind && a->permissions == b->permissions &&
                    a->owner == b->owner && a->device == b->device && a->inode == b->inode;
  return same && (!content || (a->size == b->size && a->modified_ns == b->modified_ns &&
                               a->changed_ns == b->changed_ns));
}

std::string AbsoluteText(const std::string& file) {
  std::error_code ec;
  std::string where = std::filesystem::absolute(file, ec).string();
  return ec ? file : where;
}

}  // namespace

bool ServerKey::Stamp::operator==(const Stamp& other) const {
  // The folder's times change with every file added or removed in it: what decides the key is
  // which folder it is, its owner and its mode.
  return SameFileStatus(file, other.file, /*content=*/true) &&
         SameFileStatus(folder, other.folder, /*content=*/false);
}

ServerKey::ServerKey(std::string key_file, LogLine log, bool seals)
    : FKeyFile(std::move(key_file)),
      FName(std::filesystem::path(FKeyFile).filename().string()),
      FWhere(AbsoluteText(FKeyFile)),
      FSeals(seals),
      FLog(std::move(log)) {
  OpenFolder();
  if (FWatch.valid()) {
    FPushed = true;
    FThread = std::thread([this] { WatchThread(); });
  }
}

ServerKey::~ServerKey() {
  FWatch.Cancel();
  if (FThread.joinable()) FThread.join();
}

void ServerKey::OpenFolder() {
  std::string folder = std::filesystem::path(FKeyFile).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string problem;
  FFolder = TrustedFolder::Open(folder, &problem);
  if (!FFolder.valid()) {
    FProblem = Sprintf(
        "the key file %s would lie where others than this program's user and root could change "
        "it: %s (or start the server in a folder that only root or this program's user can "
        "write, below folders that others cannot write either)",
        FWhere, problem);
    return;
  }
  // A key with other names could change through one of them, in a folder that was never
  // checked: it is refused as a folder others could write is.
  if (const auto stamp = FFolder.StampOf(FName);
      stamp && stamp->file && stamp->file->kind == FileKind::kRegular && stamp->file->links > 1) {
    FProblem = Sprintf(
        "the key file %s has %u names (hard links): it could be changed through a name outside "
        "the folders checked; fix: give the key a file of its own (cp %s %s.new && mv %s.new %s)",
        FWhere, stamp->file->links, FWhere, FWhere, FWhere, FWhere);
    FFolder = TrustedFolder();
    return;
  }
  // Told of every change in the folder and to the key file itself by the system, a request
  // costs no look at the file; without it each request compares the file's and the folder's
  // status.
  int error = 0;
  FWatch = FolderWatch::Create(FFolder, FName, &error);
  if (!FWatch.valid()) {
    Debugger().SendEvent("TUDPServer_StreamCollector",
                         "The key's folder cannot be watched (%s): its status is compared at "
                         "each request",
                         TraceArgs(std::string(std::strerror(error))));
  }
}

void ServerKey::WatchThread() {
  NameCurrentThread("Key Watch");
  // Each notice marks the state to be read again; a Look that took the notice first has read
  // it already. A change that comes while the lock is held wakes the next wait.
  while (FWatch.Wait()) {
    MutexLock lock(FLock);
    if (FWatch.Changed()) FStale = true;
  }
  // Cancelled, or the watch failed: from now on every Current looks for itself.
  MutexLock lock(FLock);
  FPushed = false;
}

void ServerKey::TakeNotices() {
  MutexLock lock(FLock);
  if (FWatch.valid() && FWatch.Changed()) FStale = true;
}

std::shared_ptr<const PublicKey> ServerKey::Current() {
  {
    MutexLock lock(FLock);
    if (FPushed && FRead && !FStale) return FRead;
  }
  return Look();
}

std::shared_ptr<const PublicKey> ServerKey::KeptLocked(std::optional<Stamp>& stamp) {
  // A state read before is the state now while nothing changed in the key's folder: the watch
  // tells in one look; without it, the file and its folder are compared with those the state
  // was read from. What changes after this look shows at the next one.
  if (FRead && !FFolder.valid()) return FRead;
  if (FWatch.valid()) {
    // Read even before the first state: what it reports until then is in that state.
    const bool stale = std::exchange(FStale, false);
    const bool changed = FWatch.Changed() || stale;
    return FRead && !changed ? FRead : nullptr;
  }
  if (!FFolder.valid()) return nullptr;
  if (const auto now_stamp = FFolder.StampOf(FName)) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto settled = [&](const std::optional<FileStatus>& s) {
      return !s || (now - s->modified_ns > kStampSettleNs && now - s->changed_ns > kStampSettleNs);
    };
    if (settled(now_stamp->file)) stamp = Stamp{now_stamp->file, now_stamp->folder};
  }
  // A state read from the same file and folder is the state now: its text is the last seen,
  // so there is no change to log.
  return FRead && stamp && FReadStamp == stamp ? FRead : nullptr;
}

std::shared_ptr<PublicKey> ServerKey::ReadLocked(const char*& what) {
  auto read = std::make_shared<PublicKey>();
  PublicKey& result = *read;
  what = "Public Key Unusable: ";
  if (!FFolder.valid()) {
    // The server did not start: nothing is ever served, and nothing in clear.
    result.state = KeyState::kBroken;
    result.text = Sprintf("%s refused: %s", FWhere, FProblem);
    result.why = FProblem;
    return read;
  }
  const TrustedFileRead file = FFolder.Read(FName, kMaxPublicKeyFileBytes);
  std::string problem = file.problem;
  if (file.text) {
    result.key = RsaPublicKey::FromPem(*file.text);
    if (!result.key) {
      problem = "holds no RSA public key in PEM";
    } else if (result.key->Bits() < kMinKeyBits) {
      problem =
          Sprintf("holds a %d-bit RSA key (at least %d bits)", result.key->Bits(), kMinKeyBits);
      result.key.reset();
    }
  }
  if (file.missing && !FWasInForce) {
    result.text = Sprintf("none at %s: answers are not encrypted", FWhere);
    what = "Public Key Removed: ";
  } else if (file.missing) {
    // Once answers went out encrypted, a key that disappears is no reason to send in clear:
    // whoever removed it may be the one listening.
    result.state = KeyState::kBroken;
    result.text = Sprintf(
        "none at %s since the key in force went away: no drive is described or opened "
        "until a usable key is back (restart the server to serve without a key)",
        FWhere);
    result.why = Sprintf("the key file %s went away while a key was in force", FWhere);
    what = "Public Key Removed: ";
  } else if (result.key) {
    result.state = KeyState::kKey;
    // Whether the answers are also sealed (whole, and bound to the request they answer) is a
    // word of its own: encryption alone proves neither.
    result.text =
        Sprintf("%s in force (%d-bit RSA): answers are encrypted", FWhere, result.key->Bits()) +
        (FSeals ? " and sealed (AES-256-GCM, bound to their requests; clients from "
                  "before, which do not ask for seals: encrypted only)"
                : ", not sealed");
    what = "Public Key Loaded: ";
    FWasInForce = true;
  } else {
    result.state = KeyState::kBroken;
    result.text = Sprintf("%s refused: it %s; no drive is described or opened until it is fixed",
                          FWhere, problem);
    result.why = Sprintf("the key file %s %s", FWhere, problem);
  }
  return read;
}

std::shared_ptr<const PublicKey> ServerKey::Look(bool log_change) {
  MutexLock lock(FLock);
  std::optional<Stamp> stamp;
  if (auto kept = KeptLocked(stamp)) return kept;
  const char* what = nullptr;
  const std::shared_ptr<PublicKey> read = ReadLocked(what);
  // Before anything was seen the server counts as keyless: no line for a key that stays
  // away. A server that did not start logs nothing of its key.
  const bool first_none = FText.empty() && read->state == KeyState::kNone;
  const bool changed = log_change && FFolder.valid() && !first_none && FText != read->text;
  FText = read->text;
  // The state is kept with what it was read from: a later look that finds nothing changed
  // finds this state, made after that.
  FRead = read;
  FReadStamp = stamp;
  lock.Unlock();
  if (changed && FLog) FLog(what + read->text);
  return read;
}

std::optional<std::vector<uint8_t>> ServerKey::HandshakeAnswerBytes(const std::string& client_tag,
                                                                    const GuidBytes& instance,
                                                                    SealForm seal, bool* keyed,
                                                                    bool asks_instance) {
  const std::shared_ptr<const PublicKey> key = Look();
  if (keyed != nullptr) *keyed = key->state == KeyState::kKey;
  if (key->state == KeyState::kBroken) return std::nullopt;
  HandshakeAnswer answer;
  answer.server_version = TFileVersion::NewFromApplication();
  answer.instance = instance;
  answer.tag_text = client_tag;
  if (key->state == KeyState::kKey) {
    // The tag encrypted for the key file, or no answer. A client that asked for sealed
    // answers learns that it gets them inside the encryption, where no one else can take the
    // word out or put it in; with the server instance, when it asked, which no one on the way
    // can alter there either.
    const std::string text = seal != SealForm::kNone
                                 ? SealGivenText(client_tag, asks_instance ? &instance : nullptr)
                                 : client_tag;
    const auto hex = key->key->EncryptToHex(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!hex) return std::nullopt;
    answer.tag_text = *hex;
  }
  return EncodeHandshakeAnswer(answer);
}

std::optional<std::vector<uint8_t>> ServerKey::SessionAnswer(SealForm seal,
                                                             const SessionEncode& encode) {
  const std::shared_ptr<const PublicKey> key = Look();
  switch (key->state) {
    case KeyState::kNone:
      // No key has been in force: the session is in the clear, as its handshake showed.
      return encode(SessionAnswerEncoder(nullptr, seal));
    case KeyState::kBroken:
      return std::nullopt;
    case KeyState::kKey:
      return encode(SessionAnswerEncoder(&*key->key, seal));
  }
  return std::nullopt;
}

ServerKey::InstanceKey ServerKey::NewInstanceKey() {
  const std::shared_ptr<const PublicKey> key = Look();
  InstanceKey made;
  if (key->state == KeyState::kBroken) {
    made.why = key->why;
  } else if (key->state == KeyState::kKey) {
    made.session = NewSessionKey();
    const auto hex = key->key->EncryptToHex(*made.session);
    if (hex) {
      made.key_text = *hex;
    } else {
      made.why = "the instance key could not be encrypted";
    }
  }
  return made;
}

}  // namespace ds
