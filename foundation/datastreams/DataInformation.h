#pragma once
// DataInformation: where a thing's bytes lie. A data info (TDataInfo) knows its parent info
// (a reference, never owned), its size, block size, offsets and runs, and its reader class.
// One thread at a time, except SaveToStream, which holds the info's own monitor.
//   leaf->BaseDataOffset();                      // DataOffset summed up the parent chain
//   std::unique_ptr<TDataReader> reader = leaf->CreateDataReader(parent_stream);  // or null
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/datastreams/DataReader.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"

namespace ds {

struct TRunListRecord;

// The descriptor of a data-info class: the class functions of TPLFactoryObject plus
// DataReaderClass and DisplayReaderClass. Build it with MakeDataInfoClassInfo, which takes each
// function from the class by name lookup, so a class that does not declare one inherits its
// base's.
struct DataInfoClassInfo : FactoryClassInfo {
  const DataReaderClassInfo* (*data_reader_class)() = nullptr;
  // Null for a class that keeps the base rule: its display reader is its data reader class.
  const DataReaderClassInfo* (*display_reader_class)(TdrcType) = nullptr;

  // The reader class of this info class; null when it has none.
  const DataReaderClassInfo* DataReaderClass() const {
    return data_reader_class ? data_reader_class() : nullptr;
  }
  // The reader class for a display of the given kind: without a DisplayReaderClass of the
  // class's own, this class's DataReaderClass whatever the kind.
  const DataReaderClassInfo* DisplayReaderClass(TdrcType data_reader_type) const {
    return display_reader_class ? display_reader_class(data_reader_type) : DataReaderClass();
  }
};

class TDataInfo : public TPLFactoryObject {
 public:
  // Create: a root info.
  TDataInfo() = default;
  // CreateWithParent: an info within a_parent_data (not owned; may be null).
  explicit TDataInfo(TDataInfo* a_parent_data) : FParentInfo(a_parent_data) {}

  // Makes an info of a_class (a TDataInfo class) with the given parent: constructs it and
  // runs its InitWithParent. Null when a_class is abstract.
  static std::unique_ptr<TDataInfo> CreateWithParent(const DataInfoClassInfo& a_class,
                                                     TDataInfo* a_parent_data);

  // Class functions.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  // The reader class of this info class; null here.
  static const DataReaderClassInfo* DataReaderClass() { return nullptr; }
  // The reader class for a display of the given kind; the data reader class here.
  static const DataReaderClassInfo* DisplayReaderClass(TdrcType data_reader_type);

  // The body of the virtual constructor CreateWithParent: stores the parent.
  virtual void InitWithParent(TDataInfo* a_parent_data) { FParentInfo = a_parent_data; }

  // Properties, with the base behaviour: no buffer, block size 1, no size (-1).
  virtual void SetBufferSize(uint32_t value) {}
  virtual uint32_t BufferSize() const { return 0; }
  virtual uint32_t BlockSize() const { return 1; }
  virtual void SetBlockSize(uint32_t value) {}
  virtual void SetDataSize(int64_t value) {}
  virtual int64_t DataSize() const { return -1; }
  virtual int64_t InitializedDataSize() const { return DataSize(); }
  virtual void SetInitializedDataSize(int64_t value) {}
  // Offset of this info's data within its parent's data.
  virtual int64_t DataOffset() const { return 0; }
  // DataOffset plus the parent's BaseDataOffset.
  virtual int64_t BaseDataOffset() const;
  virtual std::string Description() const { return {}; }

  // A new reader of DataReaderClass over this info reading from parent, owned by the caller;
  // null when the class has no reader or binding the reader to this info raised.
  virtual std::unique_ptr<TDataReader> CreateDataReader(TStream* parent);
  // The same with DisplayReaderClass(data_reader_type).
  std::unique_ptr<TDataReader> CreateDisplayReader(TStream* parent, TdrcType data_reader_type);

  // Copies a_source's fields; nothing here.
  virtual void Assign(const TDataInfo* a_source) {}
  // The info's record. Only a TPLSaveStream carries one; the base record is empty (the
  // parent goes through the save stream's child-object hooks).
  virtual void LoadFromStream(TStream& stm_data);
  virtual void SaveToStream(TStream& stm_data);
  // Nothing here.
  virtual void SaveToFile(const std::string& filename) {}

  // A position in this info's data in the root info's coordinates.
  virtual int64_t GetRootParentPosition(int64_t a_position) const;
  // The block size of the root of the chain.
  virtual int64_t GetRootParentBlockSize() const;
  // A position in this info's data in the parent's coordinates; the identity here.
  virtual int64_t GetParentPosition(int64_t a_position) const { return a_position; }
  virtual int32_t RunCount() const { return 0; }
  virtual int64_t BlockCount() const { return -1; }
  virtual int64_t BlockCountTrue() const { return BlockCount(); }
  // The runs of this info (see RunLists); null here.
  virtual TRunListRecord* RunInfo() { return nullptr; }

  int32_t BadBlockCount() const { return 0; }
  bool IsDataContiguous() const { return RunCount() < 2; }
  // True when data_info is a proper ancestor; false for this info itself and for null.
  bool IsAncestor(const TDataInfo* data_info) const;
  // The topmost ancestor, or this info without a parent.
  TDataInfo* RootDataInfo();
  // The number of ancestors (0 for a root).
  int32_t Level() const;

  TDataInfo* ParentInfo() const { return FParentInfo; }
  void SetParentInfo(TDataInfo* value) { FParentInfo = value; }
  // True once the object was constructed.
  bool IamHere() const { return FIamHere; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  Monitor FLock;  // held while the record is written

 private:
  bool FIamHere = true;
  TDataInfo* FParentInfo = nullptr;  // not owned
};

// Builds the descriptor of data-info class T. A class that does not declare DisplayReaderClass
// gets the base rule through its own DataReaderClass, as a class function calling the virtual
// DataReaderClass would.
template <typename T>
DataInfoClassInfo MakeDataInfoClassInfo(std::string_view qualified_name, std::string_view name,
                                        const ClassInfo* parent) {
  const DataReaderClassInfo* (*display)(TdrcType) = &T::DisplayReaderClass;
  if (display == &TDataInfo::DisplayReaderClass) display = nullptr;
  return DataInfoClassInfo{MakeFactoryClassInfo<T>(qualified_name, name, parent),
                           &T::DataReaderClass, display};
}

// Marks data infos whose reader holds a resource (an open file): whoever closes the data frees
// the reader of such an info.
class TNeedsCloseDataInfo : public TDataInfo {
 public:
  using TDataInfo::TDataInfo;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds
