#include "entries/credentials/Credentials.h"

#include <string.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/Format.h"
#include "foundation/text/UtilsStrings.h"
#include "platform/Files.h"
#include "platform/PrivateFile.h"

namespace ds {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kTitleLine = "Title:Credemtial File v1.0";
constexpr std::string_view kVersionLine = "Version:1.0";
constexpr std::string_view kCountPrefix = "Count:";
constexpr size_t kHeaderLines = 3;

// Overwrites text's bytes before its memory is released.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// True when the line holds more than blanks and control characters.
bool HasContent(std::string_view line) {
  for (const char c : line) {
    if (static_cast<unsigned char>(c) > ' ') return true;
  }
  return false;
}

}  // namespace

// ---- TCredential --------------------------------------------------------------------------

const FactoryClassInfo& TCredential::StaticClass() {
  static const FactoryClassInfo info = MakeFactoryClassInfo<TCredential>(
      "Credentials.TCredential", "TCredential", &TPLFactoryObject::StaticClass());
  return info;
}

std::unique_ptr<TCredential> TCredential::Create(const ClassInfo& a_class) {
  std::unique_ptr<TCredential> credential = CreateInstanceOf<TCredential>(a_class);
  if (credential) credential->Init();
  return credential;
}

void TCredential::Assign(TCredential* source) {
  if (source == nullptr || source == this) return;
  TPLSaveStream stream(kCurrentFrameworkVersion);
  // The record may hold a kind's secret: its bytes are wiped on every way out.
  struct WipeStream {
    TPLSaveStream& stream;
    ~WipeStream() {
      if (stream.Size() > 0) explicit_bzero(stream.Memory(), static_cast<size_t>(stream.Size()));
    }
  } wipe{stream};
  source->SaveToStream(stream);
  stream.SetPosition(0);
  LoadFromStream(stream);
}

// ---- TCredentialList ----------------------------------------------------------------------

// Walks the list forwards; the locked enumerator around it holds the list's monitor.
class TCredentialList::ListEnumerator : public TEnumerator<TCredential*> {
 public:
  explicit ListEnumerator(const TCredentialList& list) : FList(&list) {}
  bool MoveNext() override {
    if (FIndex < Count()) ++FIndex;
    return FIndex < Count();
  }
  TCredential* Current() const override {
    return FIndex >= 0 && FIndex < Count() ? FList->FList[static_cast<size_t>(FIndex)].get()
                                           : nullptr;
  }

 private:
  int64_t Count() const { return static_cast<int64_t>(FList->FList.size()); }

  const TCredentialList* FList;  // not owned
  int64_t FIndex = -1;           // the current credential; -1 before the first
};

TCredentialList::~TCredentialList() { Clear(); }

std::unique_ptr<TEnumerator<TCredential*>> TCredentialList::DoGetEnumerator() {
  return std::make_unique<TLockedEnumerator<TCredential*>>(&FLock,
                                                           std::make_unique<ListEnumerator>(*this));
}

void TCredentialList::Add(std::unique_ptr<TCredential> value) {
  if (!value) return;
  std::scoped_lock hold(FLock);
  FList.push_back(std::move(value));
}

void TCredentialList::Clear() {
  std::scoped_lock hold(FLock);
  FList.clear();
}

int32_t TCredentialList::Count() const {
  std::scoped_lock hold(FLock);
  return static_cast<int32_t>(FList.size());
}

void TCredentialList::GetList(std::vector<std::string>& in_str_list,
                              const ClassInfo& cred_type) const {
  std::scoped_lock hold(FLock);
  for (const auto& credential : FList) {
    if (&credential->ClassType() == &cred_type) in_str_list.push_back(credential->ToString());
  }
}

void TCredentialList::SetfromList(const std::vector<std::string>& in_str_list,
                                  const ClassInfo& cred_type) {
  std::scoped_lock hold(FLock);
  for (const std::string& line : in_str_list) {
    if (!HasContent(line)) continue;
    std::unique_ptr<TCredential> credential = TCredential::Create(cred_type);
    if (!credential) return;  // no credential class: nothing to make
    credential->SetValue(line);
    FList.push_back(std::move(credential));
  }
}

void TCredentialList::SaveToFile(const std::string& file_name) const {
  std::string text;
  struct WipeText {
    std::string& text;
    ~WipeText() { Wipe(text); }
  } wipe{text};
  {
    std::scoped_lock hold(FLock);
    text.append(kByteOrderMark);
    for (const std::string_view line : {kTitleLine, kVersionLine}) {
      text.append(line).append(kLineEnd);
    }
    text.append(kCountPrefix).append(std::to_string(FList.size())).append(kLineEnd);
    for (const auto& credential : FList) text.append(credential->ToSaveString()).append(kLineEnd);
  }
  const Status status = WritePrivateFile(file_name, text);
  if (!status.ok()) throw Exception(status.message());
}

void TCredentialList::LoadFromFile(const std::string& file_name) {
  int error = 0;
  // Only a regular file: a FIFO or a device would hold the load for as long as its writer
  // pleases, or feed it without end.
  std::optional<std::string> bytes = ReadRegularFile(file_name, kMaxCredentialFileBytes, &error);
  if (!bytes) {
    std::string why;
    if (error == EFBIG) {
      why = fmt::format("larger than {} bytes", kMaxCredentialFileBytes);
    } else if (error == EINVAL) {
      why = "not a regular file";
    } else {
      why = std::strerror(error);
    }
    throw Exception(fmt::format("cannot read credential file \"{}\": {}", file_name, why));
  }
  std::vector<std::string> lines = DecodeTextLines(*bytes, TextEncoding::kUtf8);
  Wipe(*bytes);

  std::vector<std::unique_ptr<TCredential>> loaded;
  for (size_t i = kHeaderLines; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    const std::string_view name = std::string_view(line).substr(0, colon);
    const ClassInfo* kind = FindClassByQualifiedName(name, TCredential::StaticClass());
    std::unique_ptr<TCredential> credential = kind ? TCredential::Create(*kind) : nullptr;
    if (!credential) continue;
    credential->SetValue(colon == std::string::npos ? std::string() : line.substr(colon + 1));
    loaded.push_back(std::move(credential));
  }
  for (std::string& line : lines) Wipe(line);

  std::scoped_lock hold(FLock);
  FList = std::move(loaded);
}

TCredentialList& GlobalCredentialList() {
  static TCredentialList list;
  return list;
}

}  // namespace ds
