/*
 * Gives each abstract accessor of the data entry a public field behind it. Tests can set values
 * directly and can also see what the base class wrote through the virtual setters. The Entry
 * helper builds one through NewEntry and then fills in the name, status and parent, which is how
 * most data-entry tests start.
 */
#pragma once
// A concrete data entry for tests of the data-entry behaviour: it stores what the abstract
// operations write, and counts the writes that construction must reach.
#include <string>

#include "entries/data/DataEntry.h"
#include "entries/data/EntryExtensions.h"

namespace ds::testing_entries {

class TValueEntry : public TDataEntry {
 public:
  std::string FName;
  TEntryExtension* FExtension = nullptr;
  // Any other value overrides the hash, which lets order tests force hash ties or extremes.
  int64_t FHash = -2;  // -2: the sort hash of FName
  int64_t FRecordNumber = 0;
  // Starts at 7 rather than 0, so a test can tell that construction overwrote it; after NewEntry
  // it reads 0.
  int64_t FAttributes = 7;
  // Counts SetAttributes calls. The first test expects exactly one after NewEntry, showing
  // construction writes the default through this override.
  int32_t FAttributeWrites = 0;
  int64_t FLogicalSize = 0, FPhysicalSize = 0, FParentLocation = 0, FRecordLocation = 0;
  TDateTime FAccessed = 0, FCreated = 0, FModified = 0, FDeleted = 0, FModifiedRecord = 0;
  // Not owned. Tests point it at zones that they keep alive themselves.
  const TPLTimeZone* FZone = nullptr;

  std::string EntryName() const override { return FName; }
  void SetEntryNameUTF8(std::string_view value) override { FName = value; }
  // Returns the override when one is set. Otherwise it returns the name's sort hash, widened to 64
  // bits.
  int64_t EntryNameHash() const override {
    return FHash != -2 ? FHash : int64_t{EntryNameSortHash(FName)};
  }
  TEntryExtension* ExtensionData() const override { return FExtension; }
  int64_t RecordNumber() const override { return FRecordNumber; }
  void SetRecordNumber(int64_t value) override { FRecordNumber = value; }
  int64_t Attributes() const override { return FAttributes; }
  void SetAttributes(int64_t value) override {
    FAttributes = value;
    ++FAttributeWrites;
  }
  int64_t LogicalSize() const override { return FLogicalSize; }
  void SetLogicalSize(int64_t value) override { FLogicalSize = value; }
  int64_t PhysicalSize() const override { return FPhysicalSize; }
  void SetPhysicalSize(int64_t value) override { FPhysicalSize = value; }
  int64_t ParentLocation() const override { return FParentLocation; }
  void SetParentLocation(int64_t value) override { FParentLocation = value; }
  int64_t RecordLocation() const override { return FRecordLocation; }
  void SetRecordLocation(int64_t value) override { FRecordLocation = value; }
  TDateTime Accessed() const override { return FAccessed; }
  void SetAccessed(TDateTime value) override { FAccessed = value; }
  TDateTime Created() const override { return FCreated; }
  void SetCreated(TDateTime value) override { FCreated = value; }
  TDateTime Modified() const override { return FModified; }
  void SetModified(TDateTime value) override { FModified = value; }
  TDateTime DeletedTime() const override { return FDeleted; }
  void SetDeletedTime(TDateTime value) override { FDeleted = value; }
  TDateTime ModifiedRecord() const override { return FModifiedRecord; }
  void SetModifiedRecord(TDateTime value) override { FModifiedRecord = value; }
  PPLTimeZone EntryTimeZone() const override { return FZone; }
};

inline std::unique_ptr<TValueEntry> Entry(std::string name, TDataStatuses status = {},
                                          TDataEntry* parent = nullptr) {
  // NewEntry runs the construction that stores defaults through the overrides, such as record
  // number -1 and attributes 0.
  auto e = NewEntry<TValueEntry>();
  e->FName = std::move(name);
  // The qualified call runs the base class's SetStatus even where a derived class overrides it.
  e->TBaseEntry::SetStatus(status);
  e->SetParent(parent);
  return e;
}

}  // namespace ds::testing_entries
