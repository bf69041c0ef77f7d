#include "images/concat/ConcatImageStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "images/concat/ConcatDescription.h"
#include "images/core/SegmentFiles.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// What the sets of one outer open share: the descriptions being opened (outermost first) and
// what is left of the member budget. Sets open their members, and so nested sets, on the
// thread that opens the outer set.
struct ConcatOpenContext {
  std::vector<std::string> open_sets;
  int32_t members_left = kMaxConcatMembers;
  std::string failure;  // the message of the last set that failed
};
thread_local ConcatOpenContext* t_context = nullptr;

// Joins the open of one set to the thread's context (making it for the outer set) and leaves
// it again.
class ContextScope {
 public:
  ContextScope() {
    if (t_context == nullptr) {
      FOwn.emplace();
      t_context = &*FOwn;
    }
  }
  ~ContextScope() {
    if (FPushed) t_context->open_sets.pop_back();
    if (FOwn) t_context = nullptr;
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

  ConcatOpenContext& context() { return *t_context; }
  void Push(std::string set) {
    t_context->open_sets.push_back(std::move(set));
    FPushed = true;
  }

 private:
  std::optional<ConcatOpenContext> FOwn;
  bool FPushed = false;
};

std::string CanonicalOrSame(const std::string& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

}  // namespace

// ---- Items ------------------------------------------------------------------------------

int32_t TGapItem::Read(void* buffer, int64_t pos, int32_t count) {
  const int64_t bytes = FGapSize * kConcatSectorSize;
  if (count <= 0 || pos < 0 || pos >= bytes) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, bytes - pos));
  std::memset(buffer, 0, static_cast<size_t>(n));
  return n;
}

int32_t TImageItem::Read(void* buffer, int64_t pos, int32_t count) {
  const int64_t bytes = FUseAmount * kConcatSectorSize;
  if (count <= 0 || pos < 0 || pos >= bytes) return 0;
  TDataStream* image = Image();
  if (image == nullptr) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, bytes - pos));
  return static_cast<int32_t>(image->ReadUpToAt(FUseFrom * kConcatSectorSize + pos, buffer, n));
}

// ---- TConcatImageStream ------------------------------------------------------------------

std::string TConcatImageStream::LastMessage() const {
  return FOpenFailureReason.empty() ? std::string() : FOpenFailureReason + ".";
}

const DataStreamClassInfo& TConcatImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TConcatImageStream>(
      "ConcatImageStream.TConcatImageStream", "TConcatImageStream",
      &TSegmentedFileImageStream::StaticClass());
  return info;
}

std::string TConcatImageStream::MemberPath(const std::string& name,
                                           const std::string& folder) const {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  // The name as the set writes it: absolute, or relative to the description's folder.
  const std::string resolved = ResolveConcatMemberName(name, folder);
  if (auto found = FindFileNoCase(resolved)) return *found;
  // A set moved from its drive: the member's name in the set's folder or a search path.
  return ConfinedImageFile(name, folder, FSearchPathList).value_or(std::string());
}

bool TConcatImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                               bool read_volume_info, bool fast_mount,
                               Progress_CallBack_Proc progress) {
  FImageList.clear();
  FItemStarts.clear();
  FSize = 0;
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  const uint32_t status = OpenSet(name);
  // This reader's line is the failure's own message: the trace carries it with its code, the
  // error report with " Code: " and the code after it. That message is the reason as well.
  const std::string message = LastMessage();
  // An outer set that opened this one as a member refuses itself with this message.
  if (status != 0 && t_context != nullptr) t_context->failure = message;
  return FinishOpen(status, message, status == 0 ? std::string() : message + " Code: ");
}

uint32_t TConcatImageStream::OpenSet(const std::string& name) {
  ContextScope scope;
  if (const uint32_t status = EnterSet(name); status != 0) return status;
  scope.Push(CanonicalOrSame(name));
  ConcatDescription description;
  if (const uint32_t status = ReadDescription(name, description); status != 0) return status;
  std::vector<std::unique_ptr<TConcatBaseItem>> items;
  if (const uint32_t status = BuildItems(name, description, items); status != 0) return status;
  IndexItems(std::move(items));
  return 0;
}

uint32_t TConcatImageStream::EnterSet(const std::string& name) {
  const ConcatOpenContext& context = *t_context;
  if (std::ranges::find(context.open_sets, CanonicalOrSame(name)) != context.open_sets.end()) {
    return OpenFailed(
        kErrorConcatCycle,
        fmt::format("The image set \"{}\" names itself, directly or through other sets.", name));
  }
  if (std::ssize(context.open_sets) >= kMaxConcatNesting) {
    return OpenFailed(
        kErrorConcatCycle,
        fmt::format("The image set \"{}\" nests more than {} sets deep.", name, kMaxConcatNesting));
  }
  return 0;
}

uint32_t TConcatImageStream::ReadDescription(const std::string& name,
                                             ConcatDescription& description) {
  int error = 0;
  const std::optional<std::string> text = ReadRegularFile(name, kMaxConcatDescriptionSize, &error);
  if (!text) {
    if (error == EFBIG) {
      return OpenFailed(kErrorInvalidData, fmt::format("The image set \"{}\" is larger than the {} "
                                                       "bytes a description may have.",
                                                       name, kMaxConcatDescriptionSize));
    }
    return OpenFailed(WinErrorFromErrno(error),
                      fmt::format("The image set \"{}\" could not be read.", name));
  }
  Status status;
  std::optional<ConcatDescription> decoded = DecodeConcatDescription(
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), status);
  if (!decoded) {
    return OpenFailed(status.code(),
                      fmt::format("The image set \"{}\": {}.", name, status.message()));
  }
  description = std::move(*decoded);
  return 0;
}

uint32_t TConcatImageStream::BuildItems(const std::string& name,
                                        const ConcatDescription& description,
                                        std::vector<std::unique_ptr<TConcatBaseItem>>& items) {
  // A bare name lies in the working folder. (Built whole: GCC 12 at -O2 warns falsely about
  // assigning a literal to the string FolderOfPath returned.)
  const std::string folder = FolderOfPath(name).empty() ? std::string(".") : FolderOfPath(name);
  std::vector<std::shared_ptr<ConcatMember>> members(description.names.size());
  items.reserve(description.items.size());
  for (const ConcatItem& item : description.items) {
    if (description.IsGap(item)) {
      items.push_back(std::make_unique<TGapItem>(item.count));
      continue;
    }
    std::shared_ptr<ConcatMember>& member = members[item.index];
    if (!member) {
      const uint32_t status = OpenMember(name, description.names[item.index], folder, member);
      if (status != 0) return status;
    }
    // The range must lie inside its member, or the set would stop short of its size.
    const int64_t member_size = member->image->Size();
    const int64_t range_end = (int64_t{item.first} + item.count) * kConcatSectorSize;
    if (range_end > member_size) {
      return OpenFailed(
          kErrorInvalidData,
          fmt::format("The image set \"{}\" uses {} sectors from sector {} of the image "
                      "\"{}\", which holds {} bytes.",
                      name, item.count, item.first, member->entry->ImageName(), member_size));
    }
    items.push_back(std::make_unique<TImageItem>(member, item.first, item.count));
  }
  return 0;
}

uint32_t TConcatImageStream::OpenMember(const std::string& name, const std::string& member_name,
                                        const std::string& folder,
                                        std::shared_ptr<ConcatMember>& member) {
  ConcatOpenContext& context = *t_context;
  if (context.members_left <= 0) {
    return OpenFailed(kErrorTooManyOpenFiles,
                      fmt::format("The image set \"{}\" and the sets it names open more than {} "
                                  "member images.",
                                  name, kMaxConcatMembers));
  }
  --context.members_left;
  member = std::make_shared<ConcatMember>();
  member->entry = NewMemberImage();
  const std::string path = MemberPath(member_name, folder);
  if (path.empty()) {
    return OpenFailed(kErrorFileNotFound,
                      fmt::format("The image set \"{}\" names the image \"{}\", which does not "
                                  "exist.",
                                  name, member_name));
  }
  // No image entry class is registered before the image entries' module starts.
  if (!member->entry) {
    return OpenFailed(kErrorInvalidData,
                      fmt::format("The image set \"{}\" names the image \"{}\", which could not be "
                                  "opened: image entries are not registered.",
                                  name, path));
  }
  member->entry->SetImageName(path);
  std::string raised;
  try {
    member->image = member->entry->RequestDriveStream(nullptr);
  } catch (const std::exception& e) {
    raised = e.what();
  }
  const ImageOpenStatus opened = member->entry->LastOpenStatus();
  // A cycle or a spent budget below refuses the whole set with the message of its cause.
  if (opened.code == kErrorConcatCycle || opened.code == kErrorTooManyOpenFiles) {
    return OpenFailed(opened.code, context.failure.empty() ? opened.message : context.failure);
  }
  // Without the member the set would read short of the size it gives.
  if (!member->image) {
    const uint32_t code = opened.code != 0 ? opened.code : kErrorInvalidData;
    return OpenFailed(code,
                      fmt::format("The image set \"{}\" names the image \"{}\", which could "
                                  "not be opened (status {}). {}",
                                  name, path, code, raised.empty() ? opened.message : raised));
  }
  return 0;
}

void TConcatImageStream::IndexItems(std::vector<std::unique_ptr<TConcatBaseItem>> items) {
  FImageList = std::move(items);
  FItemStarts.reserve(FImageList.size() + 1);
  int64_t total = 0;
  FItemStarts.push_back(0);
  for (const auto& item : FImageList) {
    total += item->SizeOfItem() * kConcatSectorSize;
    FItemStarts.push_back(total);
  }
  FSize = total;
  FPosition = 0;
}

int64_t TConcatImageStream::GetSize() { return FItemStarts.empty() ? 0 : FItemStarts.back(); }

int32_t TConcatImageStream::ReadImage(void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0 || FImageList.empty()) return 0;
  int64_t p = FPosition;
  // The first item that ends after p.
  auto k = static_cast<size_t>(std::upper_bound(FItemStarts.begin() + 1, FItemStarts.end(), p) -
                               (FItemStarts.begin() + 1));
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  for (; k < FImageList.size() && done < count; ++k) {
    const int64_t available = FItemStarts[k + 1] - p;
    const auto want = static_cast<int32_t>(std::min<int64_t>(count - done, available));
    if (want <= 0) continue;
    const int32_t got = FImageList[k]->Read(out + done, p - FItemStarts[k], want);
    done += got;
    p += got;
    // A short item ends the read: what follows would not be where the caller expects it.
    if (got < want) break;
  }
  FPosition = p;
  return done;
}

}  // namespace ds
