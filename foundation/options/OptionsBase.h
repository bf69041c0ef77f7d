#pragma once
// OptionsBase: a program's settings as a tree of named sections of named, typed options with
// a current and a default value, kept in the registry (the current user's key
// "Software\Pellium\" + the store's name) or in an INI file. Safe from any thread (TOptions).
//   TOptions options("driveserver", /*UseReg=*/true);
//   int64_t dpi = options.GetOptionData("Configuration", "DPI")->Int();
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/system/Sync.h"
#include "platform/Registry.h"

namespace ds {

enum TOptionType : uint8_t { otUnknown, otInt, otFloat, otBool, otStr, otOrd, otSection, otObject };
enum TOptionControl : uint8_t { ocDoNotWrite, ocDoNotRead, ocFreeOnDestroy };

// A set of TOptionControl, bit n for ordinal n.
class TOptionControlSet {
 public:
  constexpr TOptionControlSet() = default;
  constexpr TOptionControlSet(std::initializer_list<TOptionControl> items) {
    for (const TOptionControl item : items) Include(item);
  }
  constexpr bool Contains(TOptionControl item) const { return (FBits >> item) & 1; }
  constexpr void Include(TOptionControl item) {
    FBits = static_cast<uint8_t>(FBits | (1u << item));
  }
  constexpr void Exclude(TOptionControl item) {
    FBits = static_cast<uint8_t>(FBits & ~(1u << item));
  }
  constexpr uint8_t Bits() const { return FBits; }

 private:
  uint8_t FBits = 0;
};

class TOption;
class TOptionSection;
class TOptions;

// The key below HKEY_CURRENT_USER that holds a store's sections: this prefix and the store's
// name without extension.
inline constexpr std::string_view kOptionsKeyPrefix = "Software\\Pellium\\";

// One typed value: an option's current or default value.
class TOptionData {
 public:
  explicit TOptionData(TOption* option) : FOption(option) {}
  TOptionData(const TOptionData&) = delete;
  TOptionData& operator=(const TOptionData&) = delete;

  // Byte length of a text value in UTF-16 (characters x 2); 0 for every other type.
  int32_t OptionLen() const;
  TOptionType DataType() const;
  // Changing the type clears a text value first; on a current value the default's type
  // follows.
  void SetDataType(TOptionType value);

  // The typed reads. On a current value that is still untyped, the first read gives it its
  // type and loads it from storage. A value of another type is converted; Str is empty
  // whenever the text length is 0.
  int64_t Int();
  double Float();
  bool Bool();
  std::string Str();
  uint8_t Ord();
  TObject* Obj();  // not owned

  // The typed writes: each types an untyped value (SetOrd leaves the type alone), stores the
  // value and reports the change (DoChange).
  void SetInt(int64_t value);
  void SetFloat(double value);
  void SetBool(bool value);
  void SetStr(std::string_view value);
  void SetOrd(uint8_t value);
  void SetObj(TObject* value);

  // Calls the store's OnChange with the option, for a current value.
  void DoChange();

 private:
  friend class TOption;
  friend class TOptionSection;
  using Unit = std::variant<std::monostate, int64_t, double, bool, std::string, uint8_t>;

  TOptions* Store() const;
  bool IsCurrent() const;
  void LoadIfUntyped(TOptionType type);
  void SetTypeIfUnknown(TOptionType type);
  void CopyFrom(const TOptionData& other);
  // The value as each type, without loading.
  int64_t AsInt() const;
  double AsFloat() const;
  bool AsBool() const;
  std::string AsStr() const;
  uint8_t AsOrd() const;

  TOption* FOption;  // the owning option; not owned
  TOptionType FDataType = otUnknown;
  int32_t FOptionLen = 0;
  Unit FDataUnit;
  TObject* FDataObj = nullptr;  // for otSection and otObject; not owned by the value
};

// One named option with its current and default value.
class TOption : public TObject {
 public:
  explicit TOption(TOptionSection* ParentSection);
  ~TOption() override;
  TOption(const TOption&) = delete;
  TOption& operator=(const TOption&) = delete;

  const std::string& Name() const { return FName; }
  TOptionControlSet Control() const;
  void SetControl(TOptionControlSet value);
  TOptionSection* ParentSection() const { return FParentSection; }
  TOptionData* Data() const { return FData.get(); }
  TOptionData* DefaultData() const { return FDefaultData.get(); }
  // Text options of a registry store read from the local machine's key when the user has
  // none for the section.
  bool DefaultInHKLM() const;
  void SetDefaultInHKLM(bool value);

  // True when the current value equals the default: numbers, Booleans and texts (case
  // matters) by value, objects by identity; false for every other type.
  bool IsDefault() const;
  void Load();
  // Writes the current value; nothing on a read-only store.
  void Save();

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  friend class TOptionSection;
  TOptions* Store() const;

  TOptionSection* FParentSection;  // not owned
  std::unique_ptr<TOptionData> FData;
  std::unique_ptr<TOptionData> FDefaultData;
  bool FDefaultInHKLM = false;
  std::string FName;
  TOptionControlSet FControl;
  std::vector<std::unique_ptr<TObject>> FOwnedObjects;  // sub-section or adopted objects
};

// One section: options kept sorted by name, ignoring case; a sub-section is an option of type
// otSection whose object is the child section.
class TOptionSection : public TObject {
 public:
  TOptionSection(TOptions* RootOptions, std::string_view FullPathName);
  ~TOptionSection() override;

  int32_t Count() const;
  // The option at index in name order; null out of range.
  TOption* Option(int32_t index) const;
  const std::string& FullPathName() const { return FFullPathName; }
  const std::string& SectionName() const { return FSectionName; }
  TOptions* RootOptions() const { return FRootOptions; }
  bool DefaultInHKLM() const;
  void SetDefaultInHKLM(bool value);

  // Finds the option or creates it untyped, then gives it the type (and its default too).
  TOption* AddOption(std::string_view aName, TOptionType aType);
  // As above, then sets the current and the default value to aValue.
  TOption* AddOption(std::string_view aName, TOptionType aType, double aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, int64_t aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, int aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, std::string_view aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, const char* aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, bool aValue);
  TOption* AddOption(std::string_view aName, TOptionType aType, TObject* aValue);
  // The option owns the object from now on (and is marked ocFreeOnDestroy).
  TOption* AddOption(std::string_view aName, TOptionType aType, std::unique_ptr<TObject> aValue);

  // The section at a backslash path below this one, created when bCreate; null when missing
  // or when a component names an option that is not a section.
  TOptionSection* FindSection(std::string_view aPath, bool bCreate);
  TOptionSection* FindSection(std::span<const std::string> aPath, bool bCreate);
  // The option aName of the sub-section aPath (this section when empty), created when
  // bCreate; the sub-section is created in any case. Names compare ignoring case.
  TOption* FindOption(std::string_view aPath, std::string_view aName, bool bCreate);
  TOption* GetOption(std::string_view Section, std::string_view aName);
  TOption* GetOption(std::string_view aName);
  TOptionData* GetOptionData(std::string_view Section, std::string_view aName);
  TOptionData* GetOptionData(std::string_view aName);

  void Load();
  void Save();
  // Every option's current value back to its default, sub-sections too.
  void Reset();

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TOptions* FRootOptions;  // not owned
  std::string FFullPathName;
  std::string FSectionName;
  std::vector<std::unique_ptr<TOption>> FOptionList;  // sorted by name, ignoring case
  bool FDefaultInHKLM = false;
  TOptionSection* FLastSection = nullptr;  // the last section found; not owned
  TOption* FLastOption = nullptr;          // the last option found; not owned
};

// An option that is only asked for by name is created untyped; its first typed read gives
// it that type and loads it from storage. Storage is reached through one ini object
// (IniFiles.h) that the store opens on demand and frees when the last Open is closed.
// Stored forms: integers in the 32-bit range as 32-bit integers (INI: decimal), others as
// decimal text; floats as 8-byte binary values (INI: decimal text with '.'); Booleans as the
// text "0" or "1"; texts as text; an object option as its class name, written only.
// A read-only store never writes and never creates a key, file or folder.
// Safe from any thread: the store, its sections, options and values share one re-entrant
// lock (Lock()). A caller that reads several values as one may hold it around them. The
// OnChange, OnRead and OnSave callbacks run with the lock held; they must not wait for
// another thread that uses the store.
class TOptions {
 public:
  // RegPath names the store: the registry key's last component (UseReg) or the INI file.
  // Empty: the program's name and version, ".ini". Without the registry the extension
  // becomes ".ini" and a name without folder is put in the program's folder.
  TOptions(std::string_view RegPath, bool UseReg, Registry& registry = DefaultRegistry());
  ~TOptions();
  TOptions(const TOptions&) = delete;
  TOptions& operator=(const TOptions&) = delete;

  // Counted opening of the ini object; every Open needs its Close. The last Close writes an
  // INI file back, unless the store is read-only, and frees the ini object.
  void Open();
  void Close();
  // Read or write the whole tree; failures go to the debug trace. Save does nothing on a
  // read-only store.
  void Load();
  void Save();
  void ResetAll();
  // Flushes the ini object while the store is open.
  void UpdateFile();

  bool ReadonlyDevice() const;
  void SetReadonlyDevice(bool value);
  const std::string& FileName() const { return FFileName; }
  bool UseRegistry() const { return FUseRegistry; }
  // The ini object while open; null otherwise.
  CustomIniFile* IniFile() const;
  TOptionSection* DefaultSection() const { return FDefaultSection.get(); }
  // The registry key of the root section.
  std::string OptionsKey() const;
  Registry& GetRegistry() const { return FRegistry; }

  void SetOnSave(TNotifyEvent value);
  void SetOnRead(TNotifyEvent value);
  void SetOnChange(TNotifyEvent value);
  const TNotifyEvent& OnChange() const { return FOnChange; }

  TOptionSection* FindSection(std::string_view aPath, bool bCreate);
  TOptionSection* FindSection(std::span<const std::string> aPath, bool bCreate);
  TOption* GetOption(std::string_view Section, std::string_view aName);
  TOptionData* GetOptionData(std::string_view Section, std::string_view aName);

  // The store's lock, re-entrant; every operation on the store and its values holds it.
  Monitor& Lock() const { return FLock; }

 private:
  mutable Monitor FLock;  // guards everything below and the section tree
  Registry& FRegistry;
  std::string FFileName;
  bool FUseRegistry;
  bool FReadonlyDevice = false;
  TNotifyEvent FOnSave;
  TNotifyEvent FOnRead;
  TNotifyEvent FOnChange;
  std::unique_ptr<TOptionSection> FDefaultSection;
  int32_t FOpenCount = 0;
  std::unique_ptr<CustomIniFile> FIniFile;
};

// Declares the common options (nothing when Options is null).
void RegisterDefaultOptions(TOptions* Options);

// The program's store: null until the start-up code sets it.
TOptions* GlobalOptions();
void SetGlobalOptions(std::unique_ptr<TOptions> options);

// Module start-up clears GlobalOptions; shut-down saves it (nothing for a read-only store)
// and frees it.
void InitOptionsBaseModule();
void FinalizeOptionsBaseModule();

}  // namespace ds
