#pragma once
// Credentials: what opens encrypted evidence (a password, a key), the process-wide list that
// holds them, and the credential file in which the list can be kept (never with secrets). The
// list is safe from any thread: every operation, and an enumeration for its whole life, holds
// the list's monitor.
//   GlobalCredentialList().SetfromList(lines, TMyPasswordCredential::StaticClass());
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/PelliumGenerics.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"

namespace ds {

// A credential's secret never leaves it in the clear: ToSaveString (the line the credential
// file keeps) and ToString (the text shown to users) of a kind that holds a secret must not
// contain it; ToString shows it masked. The credential file is written with mode 0600 and holds
// only those lines, so a file of credentials names their kinds and carries no passwords;
// whoever loads it asks for the passwords again. Nothing here logs or traces a credential.
class TCredential : public TPLFactoryObject {
 public:
  TCredential() = default;

  // Makes a credential of a_class (TCredential or a descendant) and runs its Init. Null when
  // a_class is abstract or no credential class.
  static std::unique_ptr<TCredential> Create(const ClassInfo& a_class);

  // Class function: every credential kind belongs to TCredential's class factory.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }

  // The body of the virtual constructor; nothing here.
  virtual void Init() {}
  // The credential's record; nothing here.
  virtual void SaveToStream(TStream& stm_data) {}
  virtual void LoadFromStream(TStream& stm_data) {}
  // The credential file's line for this credential: the class name here. Never the secret.
  virtual std::string ToSaveString() const { return std::string(ClassName()); }
  // Takes the credential's value from in_str; nothing here.
  virtual void SetValue(const std::string& in_str) {}
  // The text shown for this credential: empty here. A secret is shown masked.
  virtual std::string ToString() const { return {}; }

  // Copies source into this credential: source saves itself into a save stream of the current
  // framework version, which this credential then loads. The stream's bytes are wiped before
  // its memory is released.
  void Assign(TCredential* source);

  static const FactoryClassInfo& StaticClass();
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// The bytes a credential file may have; a larger file is refused unread.
inline constexpr size_t kMaxCredentialFileBytes = size_t{1} << 20;

// The credential file, UTF-8 with a byte-order mark, every line ending in CR LF:
//   Title:Credemtial File v1.0
//   Version:1.0
//   Count:<the number of credentials, decimal>
//   one ToSaveString per credential, in list order
// A saved line is the credential's class name, optionally followed by ":" and a text its
// SetValue takes back when the file is loaded.
class TCredentialList : public TEnumerable<TCredential*> {
 public:
  TCredentialList() = default;
  ~TCredentialList() override;
  TCredentialList(const TCredentialList&) = delete;
  TCredentialList& operator=(const TCredentialList&) = delete;

  // Appends value, which the list then owns; null adds nothing.
  void Add(std::unique_ptr<TCredential> value);
  // Frees every credential.
  void Clear();
  int32_t Count() const;

  // Appends the ToString of every credential whose class is exactly cred_type (a descendant's
  // credentials are not listed), in list order.
  void GetList(std::vector<std::string>& in_str_list, const ClassInfo& cred_type) const;
  // For every line that holds more than blanks and control characters, a new credential of
  // cred_type, given the line as it is through SetValue, is added. Nothing is added when
  // cred_type is no credential class.
  void SetfromList(const std::vector<std::string>& in_str_list, const ClassInfo& cred_type);

  // Writes the credential file: through a temporary file of mode 0600 renamed over file_name,
  // so a failed write leaves the previous file. Raises Exception naming the file (and nothing
  // of its contents) when it cannot be written.
  void SaveToFile(const std::string& file_name) const;
  // Replaces the list by the credentials a credential file names. Lines from the fourth on are
  // read when the file has more than three; the header lines are not checked. A line is a
  // class name of TCredential's hierarchy, optionally followed by ":" and the text handed to
  // the new credential's SetValue; a line that names no such class is passed over. Raises
  // Exception naming the file when it cannot be read, is not a regular file (a folder, a FIFO,
  // a device: refused before a byte is read) or is larger than kMaxCredentialFileBytes; the
  // list is then left as it was.
  void LoadFromFile(const std::string& file_name);

  // The list's monitor: held by every operation and by each enumerator for its life.
  Monitor& ObjectMonitor() const { return FLock; }

 protected:
  // An enumerator that holds the list's monitor while it lives; it cannot step backwards.
  std::unique_ptr<TEnumerator<TCredential*>> DoGetEnumerator() override;

 private:
  class ListEnumerator;

  mutable Monitor FLock;  // guards FList
  std::vector<std::unique_ptr<TCredential>> FList;
};

// The process-wide credential list, made on first use.
TCredentialList& GlobalCredentialList();

}  // namespace ds
