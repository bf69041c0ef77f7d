/*
 * Builds and queries registries of file-driver objects: each TFileDrivers owns its drivers in a
 * sorted list and indexes them, and every driver's sub-drivers, by class in a map. A sub-driver
 * registry points back at its parent driver, and each driver points at the registry that lists it,
 * so CreateDriver and RemoveDriver climb from a registry through every registry above it to add or
 * drop class keys there too. FindDriver and FindDrivers ask the top-level drivers' ValidType in
 * list order and treat an exception as a miss. ReadOptions, SetMode and the enable-all setters
 * recurse into sub-driver registries, and TFDEnumerator flattens the tree depth-first with an
 * explicit stack.
 */
#include "entries/drivers/FileDriver.h"

#include <fmt/format.h>

#include <algorithm>

#include "entries/data/EntryExtensions.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/text/UtilsRegEx.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// List order: ascending level, then class name without regard to ASCII case.
bool SortsBefore(const TFileDriver& a, const TFileDriver& b) {
  const int32_t la = a.ClassType().Level();
  const int32_t lb = b.ClassType().Level();
  if (la != lb) return la < lb;
  return AsciiCompareNoCase(a.ClassType().name, b.ClassType().name) < 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TFileDriver

TFileDriver::TFileDriver() = default;

TFileDriver::~TFileDriver() {
  // The own list may share the sub-drivers' records: empty it before they go.
  FSearchRecordList->Clear();
  // The child-driver registry is freed before the sub-driver registry, and both go only after the
  // own search-record list has been emptied.
  FChildDrivers.reset();
  FSubDrivers.reset();
}

// The descriptor is built once, on the first call, and names TEntryFileDriver as its parent, so
// InheritsFrom(TFileDriver::StaticClass()) holds for every class derived from TFileDriver.
const FileDriverClassInfo& TFileDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TFileDriver>(
      "FileDriver.TFileDriver", "TFileDriver", &TEntryFileDriver::StaticClass());
  return info;
}

// Parent is TFileDriver's descriptor; AnyDisabled and SetEnabledOS use InheritsFrom on this
// descriptor to pick out the operating-system drivers.
const FileDriverClassInfo& TOSFileDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TOSFileDriver>(
      "FileDriver.TOSFileDriver", "TOSFileDriver", &TFileDriver::StaticClass());
  return info;
}

TFileDriverClass TFileDriver::ValidType() { return ValidType(static_cast<TObject*>(nullptr)); }

// At this level no content is recognised; a driver class overrides this overload, or ValidType(),
// to claim a stream.
TFileDriverClass TFileDriver::ValidType(TObject* data) { return nullptr; }

TFileDriverClass TFileDriver::ValidType(TStream* stm_data, TObject* data) {
  SetDriverStream(stm_data);
  // Every detection call through the stream overload counts, whether or not it recognises
  // anything; FindDriver and FindDrivers reach drivers this way.
  ++FProcessed;
  // The call is virtual, so a subclass's override of either overload answers.
  return data != nullptr ? ValidType(data) : ValidType();
}

int32_t TFileDriver::NumberOfSubDrivers() const {
  return FSubDrivers ? FSubDrivers->DriverCount() : 0;
}

bool TFileDriver::AnySubDriverEnabled() const { return FSubDrivers && FSubDrivers->AnyEnabled(); }

bool TFileDriver::AddSubDriver(TFileDriverClass driver_class) {
  // The sub-driver registry gets this driver as parent, so CreateDriver shares the new driver's
  // non-empty search records with this driver and indexes its class in the registry above, if this
  // driver is already listed in one.
  if (!FSubDrivers) FSubDrivers = std::make_unique<TFileDrivers>(this);
  TFileDriver* driver = FSubDrivers->CreateDriver(driver_class);
  // CreateDriver also returns a driver already present for the class, which is then marked again
  // and counts as success; a class clash raises EDuplicateDriverClass out of this call.
  if (driver == nullptr) return false;
  driver->SetIsSubDriver(true);
  return true;
}

void TFileDriver::IncrementProcessed(const TFileDriver& value) {
  // Time comes from value's virtual ProcessingMilliseconds, not from its Elapsed.
  FElapsed += value.ProcessingMilliseconds();
  FProcessed += value.Processed();
}

TFileDrivers& TFileDriver::MakeChildDrivers() {
  // Child drivers are no sub-drivers: their registry has no parent, so neither their classes
  // nor their search records reach this driver or the registries above it.
  if (!FChildDrivers) FChildDrivers = std::make_unique<TFileDrivers>(nullptr);
  return *FChildDrivers;
}

// ---------------------------------------------------------------------------------------
// TFileDrivers

TFileDrivers::TFileDrivers(TFileDriver* parent) : FParent(parent) {}

TFileDrivers::~TFileDrivers() { Clear(); }

void TFileDrivers::Clear() {
  // Keys first, so that nothing indexes a driver while it goes.
  while (!FDriverList.empty()) RemoveDriver(FDriverList.back().get());
  FDriverClassList.clear();
}

std::unique_ptr<TFileDrivers> TFileDrivers::CreateAvailable(TFileDriverTypes driver_types) {
  // With no parent, the registry is joined to no driver, so its keys go nowhere above it.
  auto drivers = std::make_unique<TFileDrivers>(nullptr);
  drivers->AddAvailable(driver_types);
  return drivers;
}

bool TFileDrivers::AddAvailable(TFileDriverTypes driver_types) {
  TFileDrivers& global = GlobalFileDrivers();
  // The global registry's monitor is held for the whole copy. When this registry is the global
  // one, nothing is copied and the result is just its own count.
  std::scoped_lock lock(global.Lock());
  // all=true turns off the enabled filter, so only the type filter and duplicates drop drivers.
  if (&global != this) Assign(global, true, driver_types, true);
  return DriverCount() > 0;
}

void TFileDrivers::Assign(TFileDrivers& file_drivers, bool all, TFileDriverTypes d_type,
                          bool add_sub_drivers) {
  if (&file_drivers == this) return;  // assigning to itself would empty the source first
  Clear();
  FLastError.clear();
  FDriverList.reserve(file_drivers.FDriverList.size());
  for (const auto& source : file_drivers.FDriverList) {
    // With all false, a disabled source driver is still copied when add_sub_drivers is set and one
    // of its sub-drivers is enabled; it arrives disabled, with that sub-driver enabled.
    if (!all && !source->Enabled() && !(add_sub_drivers && source->AnySubDriverEnabled())) {
      continue;
    }
    if (!d_type.Empty() && !source->DriverType().Intersects(d_type)) continue;
    // A class already indexed here, including one that came in as a sub-driver of an earlier
    // copied driver, is not created twice.
    if (DriverByType(&source->ClassType()) != nullptr) continue;
    TFileDriver* made = CreateDriver(&source->ClassType());
    if (made == nullptr) continue;
    made->SetEnabled(source->Enabled());
    // The new driver's sub-drivers are the ones its own construction made. Only sub-drivers whose
    // class exists on both sides get their Enabled copied; source sub-drivers missing from the new
    // driver are ignored.
    if (add_sub_drivers && source->SubDrivers() != nullptr && made->SubDrivers() != nullptr) {
      for (TFileDriver* sub : source->SubDrivers()->Drivers()) {
        if (TFileDriver* own = made->SubDrivers()->DriverByType(&sub->ClassType())) {
          own->SetEnabled(sub->Enabled());
        }
      }
    }
  }
}

void TFileDrivers::CollectKeys(TFileDriver* driver,
                               std::vector<std::pair<TFileDriverClass, TFileDriver*>>& keys) {
  if (driver->SubDrivers() != nullptr) {
    for (const auto& sub : driver->SubDrivers()->FDriverList) CollectKeys(sub.get(), keys);
  }
  keys.emplace_back(&driver->ClassType(), driver);
}

TFileDrivers* TFileDrivers::UpperRegistry() const {
  // The chain ends at a registry without a parent driver, or at one whose parent is not listed in
  // any registry yet.
  return FParent != nullptr ? FParent->FOwnerRegistry : nullptr;
}

TFileDriver* TFileDrivers::CreateDriver(TFileDriverClass driver_class) {
  if (driver_class == nullptr) return nullptr;
  if (TFileDriver* present = DriverByType(driver_class)) return present;
  // Refusing non-driver classes before Create means no object of a foreign class is ever built.
  if (!driver_class->InheritsFrom(TFileDriver::StaticClass())) return nullptr;
  std::unique_ptr<TFileDriverBase> made = TFileDriverBase::Create(*driver_class);
  auto* typed = dynamic_cast<TFileDriver*>(made.get());
  // When the cast fails, made still owns the object and frees it on return.
  if (typed == nullptr) return nullptr;
  std::unique_ptr<TFileDriver> driver(typed);
  static_cast<void>(made.release());  // driver owns it now

  // Every key is checked, here and in the registries above, before anything changes: a clash
  // frees the new driver and leaves the registries as they were.
  std::vector<std::pair<TFileDriverClass, TFileDriver*>> keys;
  // The keys include the sub-drivers the new driver's construction created, so a clash anywhere in
  // its subtree is caught before anything is inserted.
  CollectKeys(driver.get(), keys);
  for (const TFileDrivers* r = this; r != nullptr; r = r->UpperRegistry()) {
    for (const auto& key : keys) {
      if (r->FDriverClassList.count(key.first) != 0) {
        throw EDuplicateDriverClass(
            fmt::format("the driver class {} is in the registry already", key.first->name));
      }
    }
  }

  // upper_bound puts the new driver after every driver that sorts equal to it, keeping the list in
  // SortsBefore order as long as it was in that order before.
  const auto at =
      std::upper_bound(FDriverList.begin(), FDriverList.end(), driver,
                       [](const std::unique_ptr<TFileDriver>& a,
                          const std::unique_ptr<TFileDriver>& b) { return SortsBefore(*a, *b); });
  TFileDriver* result = driver.get();
  result->FOwnerRegistry = this;
  FDriverList.insert(at, std::move(driver));
  for (TFileDrivers* r = this; r != nullptr; r = r->UpperRegistry()) {
    for (const auto& key : keys) r->FDriverClassList.emplace(key.first, key.second);
  }
  if (FParent != nullptr) {
    TPLSearchRecordList& own = result->SearchRecords();
    // The walk runs over a copy of the record pointers, so it does not depend on the driver's own
    // list while records are being added to the parent's.
    for (TPLSearchRecord* record : std::vector<TPLSearchRecord*>(own.begin(), own.end())) {
      // Only records with a non-empty value are shared; in a registry without a parent driver, no
      // records are shared.
      if (record->ValueSize() != 0) FParent->SearchRecords().AddRecord(record);
    }
  }
  return result;
}

TFileDriver* TFileDrivers::DriverByType(TFileDriverClass driver_class) const {
  const auto it = FDriverClassList.find(driver_class);
  return it != FDriverClassList.end() ? it->second : nullptr;
}

TFileDriver* TFileDrivers::DriverByNumber(uint32_t driver_no) const {
  // The number table maps numbers to classes only; the class is then looked up in this registry's
  // index, so a number whose class has no driver here yields null.
  const auto& numbers = FileDriverNumbers();
  const auto it = numbers.find(driver_no);
  return it != numbers.end() ? DriverByType(it->second) : nullptr;
}

void TFileDrivers::Unindex(const std::vector<std::pair<TFileDriverClass, TFileDriver*>>& keys) {
  for (TFileDrivers* r = this; r != nullptr; r = r->UpperRegistry()) {
    for (const auto& key : keys) {
      const auto it = r->FDriverClassList.find(key.first);
      // A key is erased only while it still points at the same driver, so an entry for that class
      // that refers to another driver is left alone.
      if (it != r->FDriverClassList.end() && it->second == key.second)
        r->FDriverClassList.erase(it);
    }
  }
}

bool TFileDrivers::RemoveDriver(TFileDriver* a_drv) {
  if (a_drv == nullptr) return false;
  // The index also holds sub-drivers, so the driver found can live in a nested registry; it is
  // removed there, not necessarily from this list.
  TFileDriver* driver = DriverByType(&a_drv->ClassType());
  if (driver == nullptr) {
    // Not indexed: a driver listed here all the same (never indexed) still goes.
    const auto it = std::find_if(FDriverList.begin(), FDriverList.end(),
                                 [&](const auto& d) { return d.get() == a_drv; });
    if (it == FDriverList.end()) return false;
    FDriverList.erase(it);
    return true;
  }
  TFileDrivers* owner = driver->FOwnerRegistry;
  if (owner == nullptr) return false;
  std::vector<std::pair<TFileDriverClass, TFileDriver*>> keys;
  CollectKeys(driver, keys);
  // Unindex starts at the owner and climbs, so the keys leave the owner, this registry and every
  // registry above.
  owner->Unindex(keys);
  const auto it = std::find_if(owner->FDriverList.begin(), owner->FDriverList.end(),
                               [&](const auto& d) { return d.get() == driver; });
  if (it == owner->FDriverList.end()) return false;
  // The driver is moved out before its slot is erased, so its destructor runs only once it is both
  // unindexed and out of the list.
  std::unique_ptr<TFileDriver> gone = std::move(*it);
  owner->FDriverList.erase(it);
  // gone frees the driver here: its records leave the parent's list as they are freed.
  return true;
}

int32_t TFileDrivers::TotalDriverCount() const {
  int32_t count = DriverCount();
  for (const auto& d : FDriverList) {
    // Sub-drivers count at every depth; for example, two top-level drivers, one holding three
    // sub-drivers, give a total of 5.
    if (d->SubDrivers() != nullptr) count += d->SubDrivers()->TotalDriverCount();
  }
  return count;
}

int32_t TFileDrivers::NumberEnabled() const {
  int32_t count = 0;
  for (const auto& d : FDriverList) {
    if (d->Enabled()) ++count;
    // Sub-drivers count even when their parent driver is disabled.
    if (d->SubDrivers() != nullptr) count += d->SubDrivers()->NumberEnabled();
  }
  return count;
}

bool TFileDrivers::AnyEnabled() const {
  for (const auto& d : FDriverList) {
    if (d->Enabled() || (d->SubDrivers() != nullptr && d->SubDrivers()->AnyEnabled())) return true;
  }
  return false;
}

bool TFileDrivers::AnyDisabled(bool ignore_os_drivers) const {
  for (const auto& d : FDriverList) {
    // A skipped driver takes its whole sub-driver tree with it: none of its sub-drivers is
    // checked.
    if (ignore_os_drivers &&
        (!d->Visible() || d->ClassType().InheritsFrom(TOSFileDriver::StaticClass()))) {
      continue;
    }
    if (!d->Enabled()) return true;
    if (d->SubDrivers() != nullptr && d->SubDrivers()->AnyDisabled(ignore_os_drivers)) return true;
  }
  return false;
}

TFileDriverClass TFileDrivers::FindDriver(TStream* stream, TObject* data) {
  // Nothing is asked for a null or empty stream, so no driver's Processed count changes.
  if (stream == nullptr || stream->Size() == 0) return nullptr;
  for (const auto& d : FDriverList) {
    TFileDriverClass found = nullptr;
    try {
      found = d->ValidType(stream, data);
    } catch (...) {
      found = nullptr;  // a driver that raises says no
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

int32_t TFileDrivers::FindDrivers(TStream* stream, std::vector<TFileDriverClass>* d_list) {
  // For invalid arguments, d_list is left untouched and 0 is returned.
  if (stream == nullptr || d_list == nullptr || stream->Size() == 0) return 0;
  d_list->clear();
  for (const auto& d : FDriverList) {
    try {
      // Each call passes a null data pointer, so drivers answer through ValidType().
      if (TFileDriverClass found = d->ValidType(stream, nullptr)) d_list->push_back(found);
    } catch (...) {
    }
  }
  return static_cast<int32_t>(d_list->size());
}

TFileDriver* TFileDrivers::FindDriverByExt(std::string_view value) {
  TEntryExtension* ext = GetEntryExtension(value);
  if (ext == nullptr) return nullptr;
  // Classes are tried in the extension's order; the first one that has a driver here decides, even
  // if its sub-drivers find nothing.
  for (TFileDriverClass cls : ext->FileDriverClasses()) {
    TFileDriver* driver = DriverByType(cls);
    if (driver == nullptr) continue;
    if (driver->SubDrivers() != nullptr) {
      if (TFileDriver* sub = driver->SubDrivers()->FindDriverByExt(value)) return sub;
    }
    return driver;
  }
  // Numbered extensions (segments of split files): ".E05" is served by the driver of ".E01".
  // The number is the longest run of up to 10 digits at the end behind at least one word
  // character; 0 and 1 end the search.
  TPLRegEx pattern("^(?P<STEM>\\w+?)(?P<VALUE>\\d{1,10})$", false);
  const std::string text = ext->Text();
  if (!pattern.IsMatch(text)) return nullptr;
  const std::string digits = pattern.SubStrValue("VALUE");
  const std::string stem = pattern.SubStrValue("STEM");
  // Trace for the text E05: the lazy stem takes E and the digits take 05, so number is 5; the
  // first segment becomes E plus one zero plus 1, that is E01.
  const uint64_t number = std::stoull(digits);  // at most 10 digits
  // Numbers 0 and 1 stop the search, which also ends the recursion: E01 matches again with number
  // 1 and yields null.
  if (number <= 1) return nullptr;
  // Keeping the digit count means a text like X0012 is looked up as X0001.
  std::string first = stem + std::string(digits.size() - 1, '0') + "1";
  return FindDriverByExt(first);
}

bool TFileDrivers::ProcessDriver(TFileDriver* file_driver, TFileDriverModes format_mode,
                                 TStream* stream, TProcessMetaDataList* process_meta_data_list) {
  FLastError.clear();
  if (file_driver == nullptr) return false;
  bool ok = false;
  try {
    file_driver->SetDriverStream(stream);
    ok = file_driver->ProcessFile(process_meta_data_list);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    std::string long_name;
    try {
      // If the name lookup itself raises, long_name stays empty and the message ends after "a ".
      long_name = file_driver->ClassType().Details().LongDisplayName();
    } catch (...) {
    }
    FLastError = "Error in processing a " + long_name;
  }
  return ok;
}

void TFileDrivers::ReadOptions() {
  for (const auto& d : FDriverList) {
    d->ReadOptions();
    // Sub-driver registries are handled right after their parent driver, at every depth.
    if (d->SubDrivers() != nullptr) d->SubDrivers()->ReadOptions();
  }
}

void TFileDrivers::SetMode(TFileDriverModes modes) {
  for (const auto& d : FDriverList) {
    d->SetModes(modes);
    if (d->SubDrivers() != nullptr) d->SubDrivers()->SetMode(modes);
  }
}

void TFileDrivers::SetEnabledAll(bool value) {
  for (const auto& d : FDriverList) {
    d->SetEnabled(value);
    if (d->SubDrivers() != nullptr) d->SubDrivers()->SetEnabledAll(value);
  }
}

void TFileDrivers::SetEnabledOS(bool value) {
  for (const auto& d : FDriverList) {
    // Only the sub-drivers of operating-system drivers are visited, so an operating-system
    // sub-driver under any other driver keeps its state.
    if (!d->ClassType().InheritsFrom(TOSFileDriver::StaticClass())) continue;
    d->SetEnabled(value);
    if (d->SubDrivers() != nullptr) d->SubDrivers()->SetEnabledOS(value);
  }
}

void TFileDrivers::EnableAllDrivers() { SetEnabledAll(true); }
void TFileDrivers::DisableAllDrivers() { SetEnabledAll(false); }
void TFileDrivers::EnableOSDrivers() { SetEnabledOS(true); }
void TFileDrivers::DisableOSDrivers() { SetEnabledOS(false); }

void TFileDrivers::EnableDriverByType(TFileDriverClass driver_class) {
  // The lookup goes through the class index, so a sub-driver at any depth can be switched too; an
  // unknown class does nothing.
  if (TFileDriver* d = DriverByType(driver_class)) d->SetEnabled(true);
}

void TFileDrivers::DisableDriverByType(TFileDriverClass driver_class) {
  if (TFileDriver* d = DriverByType(driver_class)) d->SetEnabled(false);
}

void TFileDrivers::Sort() {
  // Drivers of equal level keep their current relative order; the name order is not reapplied.
  std::stable_sort(FDriverList.begin(), FDriverList.end(), [](const auto& a, const auto& b) {
    return a->ClassType().Level() < b->ClassType().Level();
  });
}

void TFileDrivers::Sort(
    const std::function<bool(const TFileDriver*, const TFileDriver*)>& a_comparer) {
  std::stable_sort(FDriverList.begin(), FDriverList.end(),
                   [&](const auto& a, const auto& b) { return a_comparer(a.get(), b.get()); });
}

TFileDriver* TFileDrivers::GetDriver(int32_t index) const {
  // A negative index and an index at or beyond DriverCount both raise, with the index in the
  // message.
  if (index < 0 || static_cast<size_t>(index) >= FDriverList.size()) {
    throw EListError(fmt::format("List index out of bounds ({})", index));
  }
  return FDriverList[static_cast<size_t>(index)].get();
}

std::vector<TFileDriver*> TFileDrivers::Drivers() const {
  std::vector<TFileDriver*> drivers;
  for (const auto& d : FDriverList) drivers.push_back(d.get());
  return drivers;
}

TFileDrivers::TFDEnumerator::TFDEnumerator(const TFileDrivers& drivers)
    : FCurrentEnum{&drivers, -1} {}

bool TFileDrivers::TFDEnumerator::MoveNext() {
  // Descending before advancing: the position just returned is pushed, and the walk continues at
  // the start of the current driver's sub-drivers. For drivers A (with sub-driver a1) and B, calls
  // return A, a1, B, then false.
  if (FCurrent != nullptr && FCurrent->SubDrivers() != nullptr) {
    FParents.push_back(FCurrentEnum);
    FCurrentEnum = Position{FCurrent->SubDrivers(), -1};
  }
  for (;;) {
    ++FCurrentEnum.index;
    if (FCurrentEnum.index < FCurrentEnum.registry->DriverCount()) {
      FCurrent = FCurrentEnum.registry->GetDriver(FCurrentEnum.index);
      return true;
    }
    // With nothing left to pop, Current becomes null and every later call keeps returning false.
    if (FParents.empty()) {
      FCurrent = nullptr;
      return false;
    }
    // Resuming the saved position lets the next loop step move to the sibling after the driver
    // whose sub-drivers are now done.
    FCurrentEnum = FParents.back();
    FParents.pop_back();
  }
}

TFileDrivers& GlobalFileDrivers() {
  // A function-local static, created on the first call, without a parent driver.
  static TFileDrivers drivers(nullptr);
  return drivers;
}

std::map<uint32_t, TFileDriverClass>& FileDriverNumbers() {
  static std::map<uint32_t, TFileDriverClass> numbers;
  return numbers;
}

}  // namespace ds
