#pragma once
// MemberImages: the images a reader opens as parts of its own (concatenated or RAID set
// members), each through an image entry of its own, so a member is detected, opened and
// refused like any image the user adds. A member is used as its entry is (DrvMan_Image.h).
//   std::unique_ptr<MemberImage> member = NewMemberImage();   // null: no image entry class
//   member->SetImageName("/cases/7/part1.dd");
//   std::unique_ptr<TDataStream> disk = member->RequestDriveStream(nullptr);
#include <cstdint>
#include <memory>
#include <string>

namespace ds {

class TDataStream;
class TImageOptions;

// The outcome of an entry's last open: 0 and empty when a reader came back.
struct ImageOpenStatus {
  uint32_t code = 0;
  std::string message;
};

// An image entry as a reader opening a member image sees it.
class MemberImage {
 public:
  virtual ~MemberImage() = default;

  // The image's file name; empty after OpenOnce found an image that does not open.
  virtual const std::string& ImageName() const = 0;
  virtual void SetImageName(std::string value) = 0;
  // Sets the name and opens the image once to learn its size (ImageSize), block size, type
  // and file count; an image that does not open leaves the name empty and nothing else set.
  virtual void OpenOnce(const std::string& image_name, TImageOptions* in_options) = 0;
  // The size OpenOnce learnt; 0 before.
  virtual int64_t ImageSize() const = 0;
  // A new, opened reader of the image; null when it does not open (see LastOpenStatus).
  virtual std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) = 0;
  // Why the last open gave null (code 0 after success).
  virtual ImageOpenStatus LastOpenStatus() const = 0;
};

// The image entry (images/entries/DrvMan_Image.h) implements MemberImage and its module
// registers the entry's class in the drive-entry factory (DeviceDataFactory) at start-up, as
// the kind TDriveDataEntImageStub; NewMemberImage makes one from there, so a reader reaches the
// entry without including it. A member needs its entry alive as long as its streams.
//
// NewMemberImage is safe from any thread once start-up has registered the classes; a member
// is used as its entry is (DrvMan_Image.h).
//
// A new image entry without a name, of the image entry class registered last in the
// drive-entry factory; null when none is registered (the image entries' module has not
// started).
std::unique_ptr<MemberImage> NewMemberImage();

}  // namespace ds
