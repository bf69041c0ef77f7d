#pragma once
// FileDriver: the concrete driver base TFileDriver (detection and sub-drivers), its variant for
// operating-system structures TOSFileDriver, and TFileDrivers, a registry of driver objects.
// One thread at a time (see TFileDrivers for AddAvailable).
//   TFileDrivers drivers(nullptr);
//   drivers.CreateDriver(&TTarDriver::StaticClass());
//   TFileDriverClass found = drivers.FindDriver(&stream, nullptr);
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entries/data/FileDriverBase.h"
#include "foundation/system/Sync.h"

namespace ds {

class TFileDrivers;

// Raised by CreateDriver when a class of the new driver (its own or a sub-driver's) is indexed
// already; the registry stays as it was.
class EDuplicateDriverClass : public Exception {
 public:
  using Exception::Exception;
};

class TFileDriver : public TEntryFileDriver {
 public:
  TFileDriver();
  // Clears the driver's own search records first (so no list keeps the sub-drivers' shared
  // ones), then frees the sub-driver and child-driver registries with their drivers.
  ~TFileDriver() override;

  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }

  // Detection: the driver's class (or a more specific one) when the stream holds its content,
  // else null. ValidType() asks ValidType(null); ValidType(stream, data) sets DriverStream,
  // counts the call in Processed and asks ValidType(data) when data is given, else ValidType().
  // A driver that overrides one overload brings in the others with `using TFileDriver::ValidType`.
  virtual TFileDriverClass ValidType();
  virtual TFileDriverClass ValidType(TObject* data);
  virtual TFileDriverClass ValidType(TStream* stm_data, TObject* data);

  // Drivers in the sub-driver registry; 0 without one.
  int32_t NumberOfSubDrivers() const;
  bool AnySubDriverEnabled() const;
  // Makes the sub-driver registry when needed and the driver of the class in it, marked as a
  // sub-driver; true when a driver was obtained.
  bool AddSubDriver(TFileDriverClass driver_class);
  // Adds value's processing time and detections to this driver's.
  void IncrementProcessed(const TFileDriver& value);

  uint32_t Processed() const { return FProcessed; }
  int64_t Elapsed() const { return FElapsed; }
  TFileDrivers* SubDrivers() const { return FSubDrivers.get(); }
  TFileDrivers* ChildDrivers() const { return FChildDrivers.get(); }
  // The child-driver registry, made on first use (without a parent driver).
  TFileDrivers& MakeChildDrivers();
  TFileDriverTypes DriverType() const { return ClassType().Details().DriverType; }
  virtual int64_t ProcessingMilliseconds() const { return 0; }
  // The registry whose list holds this driver; null before it is added to one.
  TFileDrivers* OwnerRegistry() const { return FOwnerRegistry; }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  uint32_t FProcessed = 0;
  int64_t FElapsed = 0;

 private:
  friend class TFileDrivers;
  std::unique_ptr<TFileDrivers> FSubDrivers;
  std::unique_ptr<TFileDrivers> FChildDrivers;
  TFileDrivers* FOwnerRegistry = nullptr;
};

// The base of drivers of partitions and volumes.
class TOSFileDriver : public TFileDriver {
 public:
  static TDriverInformation Details() {
    TDriverInformation info = TFileDriver::Details();
    info.ImageNumber = 37;
    return info;
  }
  static int64_t VolumeSizeinVBR(TStream* in_stream) { return 0; }
  virtual bool IsValidRaidArray(TStream* stm_partition, TListOfEntries* immediate_children) {
    return false;
  }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

// A registry owns one driver per class, kept in search order (ascending SearchLevel, then the
// class name compared without regard to ASCII case), and answers: which driver claims a stream
// (FindDriver), which serves an extension (FindDriverByExt), which has a class or a number.
// A driver may own a registry of sub-drivers; a registry indexes its drivers and, recursively,
// their sub-drivers by class, and a sub-driver's search records are shared with its parent
// driver's list.
// Exceptions raised inside a driver's detection or processing never leave the registry: they
// count as "no". A registry and its drivers are used by one thread at a time, except that
// AddAvailable holds the monitor of GlobalFileDrivers while it copies from it.
class TFileDrivers {
 public:
  // An empty registry; parent (may be null) is the driver whose sub-driver registry this is.
  explicit TFileDrivers(TFileDriver* parent);
  ~TFileDrivers();
  TFileDrivers(const TFileDrivers&) = delete;
  TFileDrivers& operator=(const TFileDrivers&) = delete;

  // A registry without parent, filled by AddAvailable.
  static std::unique_ptr<TFileDrivers> CreateAvailable(TFileDriverTypes driver_types);

  // Replaces the content with GlobalFileDrivers' (under its monitor); true when a driver is
  // then held.
  bool AddAvailable(TFileDriverTypes driver_types);
  // Frees every driver, then creates one per driver of file_drivers that passes the filters:
  // enabled (unless all, or add_sub_drivers and a sub-driver is enabled), of a type in d_type
  // (when not empty), not present yet. Enabled is copied, also to sub-drivers of the same
  // class when add_sub_drivers.
  void Assign(TFileDrivers& file_drivers, bool all, TFileDriverTypes d_type, bool add_sub_drivers);
  // The driver of the class: the one present (top level or sub-driver), else a new one put in
  // order and indexed with its sub-drivers; a registry with a parent driver shares the new
  // driver's non-empty search records with the parent's list. Null for a class that is no
  // TFileDriver class or is abstract. Raises EDuplicateDriverClass, changing nothing, when a
  // sub-driver's class of the new driver is indexed already.
  TFileDriver* CreateDriver(TFileDriverClass driver_class);
  // The driver indexed under the class (top level or sub-driver); null when none.
  TFileDriver* DriverByType(TFileDriverClass driver_class) const;
  // The driver whose class FileDriverNumbers holds under the number; null when none.
  TFileDriver* DriverByNumber(uint32_t driver_no) const;
  // Removes the driver of a_drv's class with its sub-drivers, dropping every key they were
  // indexed under (here and in the registries above); a sub-driver is removed from its own
  // registry. False when the class is not indexed here.
  bool RemoveDriver(TFileDriver* a_drv);

  int32_t DriverCount() const { return static_cast<int32_t>(FDriverList.size()); }
  int32_t TotalDriverCount() const;
  int32_t NumberEnabled() const;
  bool AnyEnabled() const;
  // ignore_os_drivers: invisible drivers and TOSFileDriver descendants are passed over.
  bool AnyDisabled(bool ignore_os_drivers) const;

  // Null for a missing or empty stream; else every driver in list order, enabled or not, is
  // asked ValidType(stream, data) and the first class returned wins.
  TFileDriverClass FindDriver(TStream* stream, TObject* data);
  // Every class the drivers return for the stream, duplicates kept, into d_list; the count.
  int32_t FindDrivers(TStream* stream, std::vector<TFileDriverClass>* d_list);
  // The driver of the first class the extension lists that has a driver here (or what its
  // sub-driver registry finds for the extension); then the numbered-extension fallback
  // (".E05" is looked up as ".E01").
  TFileDriver* FindDriverByExt(std::string_view value);
  // Runs the driver's ProcessFile on stream; false on failure or an exception, with Error
  // "Error in processing a " and the driver's long name. format_mode has no effect.
  bool ProcessDriver(TFileDriver* file_driver, TFileDriverModes format_mode, TStream* stream,
                     TProcessMetaDataList* process_meta_data_list);
  const std::string& Error() const { return FLastError; }

  void ReadOptions();
  void SetMode(TFileDriverModes modes);
  void EnableAllDrivers();
  void DisableAllDrivers();
  void EnableDriverByType(TFileDriverClass driver_class);
  void DisableDriverByType(TFileDriverClass driver_class);
  void EnableOSDrivers();
  void DisableOSDrivers();
  void EnableOSFragmentDrivers() {}
  void DisableOSFragmentDrivers() {}
  // By level alone (stable), or by the comparer (true when a sorts before b).
  void Sort();
  void Sort(const std::function<bool(const TFileDriver*, const TFileDriver*)>& a_comparer);
  // Raises EListError outside the list.
  TFileDriver* GetDriver(int32_t index) const;

  TFileDriver* Parent() const { return FParent; }
  Monitor& Lock() { return FLock; }

  // The top-level drivers in order.
  std::vector<TFileDriver*> Drivers() const;
  // Walks every driver depth-first: a driver, then its sub-drivers (depth-first), then its
  // next sibling.
  class TFDEnumerator {
   public:
    explicit TFDEnumerator(const TFileDrivers& drivers);
    bool MoveNext();
    TFileDriver* Current() const { return FCurrent; }

   private:
    struct Position {
      const TFileDrivers* registry;
      int32_t index;  // the driver returned last, -1 before the first
    };
    std::vector<Position> FParents;
    Position FCurrentEnum;
    TFileDriver* FCurrent = nullptr;
  };
  TFDEnumerator AllDrivers() const { return TFDEnumerator(*this); }

 private:
  void SetEnabledAll(bool value);
  void SetEnabledOS(bool value);
  // The keys of driver: its sub-drivers depth-first, then itself.
  static void CollectKeys(TFileDriver* driver,
                          std::vector<std::pair<TFileDriverClass, TFileDriver*>>& keys);
  // The registry above this one (the one that lists the parent driver); null at the top.
  TFileDrivers* UpperRegistry() const;
  void Unindex(const std::vector<std::pair<TFileDriverClass, TFileDriver*>>& keys);
  void Clear();

  std::vector<std::unique_ptr<TFileDriver>> FDriverList;
  std::map<TFileDriverClass, TFileDriver*> FDriverClassList;
  TFileDriver* FParent = nullptr;
  std::string FLastError;
  Monitor FLock;
};

// The process-wide registry (nothing fills it) and the driver numbers (nothing fills them).
TFileDrivers& GlobalFileDrivers();
std::map<uint32_t, TFileDriverClass>& FileDriverNumbers();

}  // namespace ds
