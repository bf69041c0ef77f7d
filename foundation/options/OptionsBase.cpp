/*
 * Implements a hierarchical options store that reads values from, and writes them to, either a
 * registry key or an INI file. TOptions owns a root TOptionSection, and each section keeps its
 * TOption entries in a list sorted by name without regard to case; a nested section is itself an
 * option of type otSection. Each option holds a current value and a default value (TOptionData).
 * Typed getters load an untyped current value from storage on first use, and setters report
 * changes through OnChange. Open and Close count nested uses of the backing ini object, and only
 * the outermost Close writes it to storage and drops it. Every member takes the store's lock,
 * either directly or through OptionsGuard.
 */
#include "foundation/options/OptionsBase.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "foundation/system/Version.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "foundation/text/UtilsStrings.h"
#include "foundation/trace/UDebug.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Holds the store's lock while it lives; nothing for a value without a store.
class OptionsGuard {
 public:
  // A null store means a value detached from any store, and then no lock is taken.
  explicit OptionsGuard(const TOptions* options)
      : FMonitor(options != nullptr ? &options->Lock() : nullptr) {
    if (FMonitor != nullptr) FMonitor->Enter();
  }
  ~OptionsGuard() {
    if (FMonitor != nullptr) FMonitor->Leave();
  }
  OptionsGuard(const OptionsGuard&) = delete;
  OptionsGuard& operator=(const OptionsGuard&) = delete;

 private:
  Monitor* FMonitor;
};

// Keeps a store open while it lives.
class OpenScope {
 public:
  // Open and Close nest, so only the outermost scope's Close writes the ini object and frees it.
  explicit OpenScope(TOptions* options) : FOptions(options) {
    if (FOptions != nullptr) FOptions->Open();
  }
  ~OpenScope() {
    if (FOptions != nullptr) FOptions->Close();
  }
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;

 private:
  TOptions* FOptions;
};

// The program's file: its path, name without folder and extension, folder.
std::string ProgramPath() { return GetModuleFileNameStr(); }

// Splits at either kind of slash: "C:\app\tool.exe" gives "tool.exe", and a path with no separator
// is returned whole.
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without the extension of its last component.
std::string WithoutExtension(std::string_view path) {
  const std::string_view last = LastComponent(path);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string(path);
  // Only the last component is searched for a dot, so dots in folder names are ignored. The cut is
  // the component's start plus the dot's index: "dir/a.b.txt" gives 11 - 7 + 3 = 7, which yields
  // "dir/a.b".
  return std::string(path.substr(0, path.size() - last.size() + dot));
}

std::string ProgramName() { return WithoutExtension(LastComponent(ProgramPath())); }

// Searches only for '/'. The trailing slash is kept so that a file name can be appended, and the
// result is empty when there is no slash.
std::string ProgramFolder() {
  const std::string path = ProgramPath();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// NaN gives 0, and values beyond the int64 range saturate (1e30 gives the maximum). The checks
// come before the cast because the double nearest the int64 maximum is 2^63, which does not fit in
// an int64.
int64_t RoundToInt64(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::nearbyint(value);  // ties to even
  if (rounded <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return std::numeric_limits<int64_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(rounded);
}

// The program's store, held in a function-local static that is created on first use.
std::unique_ptr<TOptions>& GlobalOptionsSlot() {
  static std::unique_ptr<TOptions> options;
  return options;
}

}  // namespace

// ---- TOptionData ----

TOptions* TOptionData::Store() const {
  // A value whose option or section is missing belongs to no store, so its guards lock nothing.
  if (FOption == nullptr || FOption->ParentSection() == nullptr) return nullptr;
  return FOption->ParentSection()->RootOptions();
}

// True only for an option's current value, not its default, so change events and type mirroring
// happen only for the current value.
bool TOptionData::IsCurrent() const { return FOption != nullptr && FOption->Data() == this; }

int32_t TOptionData::OptionLen() const {
  OptionsGuard guard(Store());
  return FOptionLen;
}

TOptionType TOptionData::DataType() const {
  OptionsGuard guard(Store());
  return FDataType;
}

// Switching away from otStr first clears the text through SetStr(""), which resets the length and
// can fire OnChange before the type changes.
void TOptionData::SetDataType(TOptionType value) {
  OptionsGuard guard(Store());
  if (value != FDataType) {
    if (FDataType == otStr) SetStr("");
    FDataType = value;
  }
  // Mirrors the type onto the default value, because Load picks how to read by the default's type.
  if (IsCurrent()) FOption->DefaultData()->SetDataType(value);
}

void TOptionData::SetTypeIfUnknown(TOptionType type) {
  if (FDataType == otUnknown) SetDataType(type);
}

// The first typed read of an untyped current value fixes its type and reads it from storage once.
// Later reads only convert.
void TOptionData::LoadIfUntyped(TOptionType type) {
  if (FDataType != otUnknown) return;
  SetDataType(type);
  if (IsCurrent()) FOption->Load();
}

// The owning option is not copied, so the value stays bound to its own option. The object pointer
// is shared, not its ownership.
void TOptionData::CopyFrom(const TOptionData& other) {
  FDataType = other.FDataType;
  FOptionLen = other.FOptionLen;
  FDataUnit = other.FDataUnit;
  FDataObj = other.FDataObj;
}

// Converts whatever variant is held: double 2.5 gives 2 (ties to even), "42" gives 42, "x" gives
// 0, and an empty variant gives 0.
int64_t TOptionData::AsInt() const {
  return std::visit(
      [](const auto& v) -> int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) return v;
        if constexpr (std::is_same_v<T, double>) return RoundToInt64(v);
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) return v;
        if constexpr (std::is_same_v<T, std::string>) return ParseDecimalInt64(v).value_or(0);
        return 0;
      },
      FDataUnit);
}

double TOptionData::AsFloat() const {
  if (const auto* v = std::get_if<double>(&FDataUnit)) return *v;
  if (const auto* text = std::get_if<std::string>(&FDataUnit)) {
    // Text is parsed through a throwaway in-memory INI, so it follows the INI float format. Text
    // that cannot be parsed gives 0.
    return MemIniFile::FromText("[s]\nv=" + *text).ReadFloat("s", "v", 0);
  }
  return static_cast<double>(AsInt());
}

bool TOptionData::AsBool() const {
  if (const auto* v = std::get_if<bool>(&FDataUnit)) return *v;
  if (const auto* v = std::get_if<double>(&FDataUnit)) return *v != 0;
  // "TRUE" in any case, or any non-zero decimal, is true: "7" is true, while "0" and "yes" are
  // false.
  if (const auto* text = std::get_if<std::string>(&FDataUnit)) {
    return AsciiEqualNoCase(*text, "true") || ParseDecimalInt64(*text).value_or(0) != 0;
  }
  return AsInt() != 0;
}

std::string TOptionData::AsStr() const {
  // The length is set only by SetStr, so a string with a zero or negative length reads as empty.
  // Non-string variants also read as empty.
  if (FOptionLen <= 0) return {};
  if (const auto* text = std::get_if<std::string>(&FDataUnit)) return *text;
  return {};
}

// Keeps only the low 8 bits: 300 gives 44.
uint8_t TOptionData::AsOrd() const { return static_cast<uint8_t>(AsInt()); }

// Each typed getter holds the lock, may load the value once, then converts what is held.
int64_t TOptionData::Int() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otInt);
  return AsInt();
}

double TOptionData::Float() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otFloat);
  return AsFloat();
}

bool TOptionData::Bool() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otBool);
  return AsBool();
}

std::string TOptionData::Str() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otStr);
  return AsStr();
}

uint8_t TOptionData::Ord() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otOrd);
  return AsOrd();
}

TObject* TOptionData::Obj() {
  OptionsGuard guard(Store());
  LoadIfUntyped(otObject);
  return FDataObj;
}

// The type is set only while unknown. An otStr value given SetInt keeps type otStr, stores an
// integer, and then AsStr returns "".
void TOptionData::SetInt(int64_t value) {
  OptionsGuard guard(Store());
  SetTypeIfUnknown(otInt);
  FDataUnit = value;
  DoChange();
}

void TOptionData::SetFloat(double value) {
  OptionsGuard guard(Store());
  SetTypeIfUnknown(otFloat);
  FDataUnit = value;
  DoChange();
}

void TOptionData::SetBool(bool value) {
  OptionsGuard guard(Store());
  SetTypeIfUnknown(otBool);
  FDataUnit = value;
  DoChange();
}

void TOptionData::SetStr(std::string_view value) {
  OptionsGuard guard(Store());
  SetTypeIfUnknown(otStr);
  FDataUnit = std::string(value);
  // The length is counted in UTF-16 bytes ("abc" gives 6) and capped at the int32 maximum.
  const size_t bytes = Utf16Length(value) * 2;
  FOptionLen = static_cast<int32_t>(std::min<size_t>(bytes, std::numeric_limits<int32_t>::max()));
  DoChange();
}

// Unlike the other setters, this leaves an untyped value as otUnknown.
void TOptionData::SetOrd(uint8_t value) {
  OptionsGuard guard(Store());
  FDataUnit = value;
  DoChange();
}

void TOptionData::SetObj(TObject* value) {
  OptionsGuard guard(Store());
  SetTypeIfUnknown(otObject);
  FDataObj = value;
  // The variant is reset to 0, so numeric reads of an object value give 0.
  FDataUnit = int64_t{0};
  DoChange();
}

// Fires only for the current value of an option in a store that has a handler. The handler
// receives the option, not the value.
void TOptionData::DoChange() {
  if (!IsCurrent()) return;
  TOptions* store = Store();
  if (store != nullptr && store->OnChange()) store->OnChange()(FOption);
}

// ---- TOption ----

TOption::TOption(TOptionSection* ParentSection)
    : FParentSection(ParentSection),
      FData(std::make_unique<TOptionData>(this)),
      FDefaultData(std::make_unique<TOptionData>(this)) {}

TOption::~TOption() {
  // The values go first: they refer to the owned objects, never the other way round.
  FData.reset();
  FDefaultData.reset();
  while (!FOwnedObjects.empty()) FOwnedObjects.pop_back();
}

// Class information for the runtime type registry.
const ClassInfo& TOption::StaticClass() {
  static const ClassInfo info{"OptionsBase.TOption", "TOption", &TObject::StaticClass(), nullptr};
  return info;
}

TOptionControlSet TOption::Control() const {
  OptionsGuard guard(Store());
  return FControl;
}

void TOption::SetControl(TOptionControlSet value) {
  OptionsGuard guard(Store());
  FControl = value;
}

bool TOption::DefaultInHKLM() const {
  OptionsGuard guard(Store());
  return FDefaultInHKLM;
}

void TOption::SetDefaultInHKLM(bool value) {
  OptionsGuard guard(Store());
  FDefaultInHKLM = value;
}

TOptions* TOption::Store() const {
  return FParentSection != nullptr ? FParentSection->RootOptions() : nullptr;
}

// Compares using the default's type, with floats compared exactly. A default that is untyped,
// ordinal or section never counts as equal.
bool TOption::IsDefault() const {
  TOptions* store = FParentSection != nullptr ? FParentSection->RootOptions() : nullptr;
  OptionsGuard guard(store);
  switch (FDefaultData->FDataType) {
    case otInt:
      return FData->AsInt() == FDefaultData->AsInt();
    case otFloat:
      return FData->AsFloat() == FDefaultData->AsFloat();
    case otBool:
      return FData->AsBool() == FDefaultData->AsBool();
    case otStr:
      return FData->AsStr() == FDefaultData->AsStr();
    case otObject:
      return FData->FDataObj == FDefaultData->FDataObj;
    default:
      return false;
  }
}

void TOption::Load() {
  TOptions* store = FParentSection != nullptr ? FParentSection->RootOptions() : nullptr;
  if (store == nullptr) return;
  OptionsGuard guard(store);
  OpenScope open(store);
  // Only sections (loaded recursively) and int, float, bool and string values are read. Any other
  // type leaves the value unchanged.
  const TOptionType type = FDefaultData->FDataType;
  if (type == otSection) {
    if (auto* section = static_cast<TOptionSection*>(FData->FDataObj)) section->Load();
    return;
  }
  if (type != otInt && type != otFloat && type != otBool && type != otStr) return;
  CustomIniFile* ini = store->IniFile();
  const std::string& section = FParentSection->FullPathName();
  try {
    if (ini == nullptr) throw Exception("the options store has no storage");
    switch (type) {
      case otInt: {
        const int64_t default_value = FDefaultData->AsInt();
        // A registry value decides by its stored type; an INI file holds only text.
        bool as_text = true;
        if (auto* registry = dynamic_cast<RegistryIniFile*>(ini)) {
          // A registry value stored as a string goes through the text path, as INI values always
          // do.
          as_text = registry->ValueType(section, FName) == RegistryType::kString;
        }
        if (!as_text) {
          // The default is narrowed to 32 bits for the integer read: 5000000000 is passed as
          // 705032704.
          FData->SetInt(ini->ReadInteger(
              section, FName, static_cast<int32_t>(static_cast<uint32_t>(default_value))));
        } else {
          const std::string text = ini->ReadString(section, FName, std::to_string(default_value));
          // Text that is not a decimal keeps the default: "abc" gives the default value.
          FData->SetInt(ParseDecimalInt64(text).value_or(default_value));
        }
        break;
      }
      case otFloat:
        FData->SetFloat(ini->ReadFloat(section, FName, FDefaultData->AsFloat()));
        break;
      case otBool:
        FData->SetBool(ini->ReadBool(section, FName, FDefaultData->AsBool()));
        break;
      default: {
        auto* registry = dynamic_cast<RegistryIniFile*>(ini);
        // The read-only machine-wide key is consulted only for registry storage, only when the
        // option or its section asks for it, and only when the user's section is missing.
        if (registry != nullptr && (FDefaultInHKLM || FParentSection->DefaultInHKLM()) &&
            !registry->SectionExists(section)) {
          RegistryIniFile machine(registry->GetRegistry(), RegistryRoot::kLocalMachine,
                                  registry->FileName(), /*read_only=*/true);
          FData->SetStr(machine.ReadString(section, FName, FDefaultData->AsStr()));
        } else {
          FData->SetStr(ini->ReadString(section, FName, FDefaultData->AsStr()));
        }
      }
    }
  } catch (const std::exception&) {
    // Any std::exception, including the one raised for a missing ini object, replaces the current
    // value with a copy of the default, type included.
    FData->CopyFrom(*FDefaultData);
  }
}

void TOption::Save() {
  TOptions* store = FParentSection != nullptr ? FParentSection->RootOptions() : nullptr;
  if (store == nullptr) return;
  OptionsGuard guard(store);
  // A read-only store writes nothing, also through an ini object it opened before it was
  // made read-only.
  if (store->ReadonlyDevice()) return;
  if (FData->FDataType == otSection) {
    if (auto* section = static_cast<TOptionSection*>(FData->FDataObj)) section->Save();
    return;
  }
  // The store is not opened here, so an option saved on its own writes only while some caller
  // holds the store open.
  CustomIniFile* ini = store->IniFile();
  if (ini == nullptr) return;
  const std::string& section = FParentSection->FullPathName();
  // Chooses by the current value's type, whereas Load chooses by the default's type.
  switch (FData->FDataType) {
    case otInt: {
      const int64_t value = FData->AsInt();
      // Values in the int32 range are written as integers, and wider ones as text: 3000000000 is
      // written as "3000000000", which Load's text path reads back.
      if (value >= std::numeric_limits<int32_t>::min() &&
          value <= std::numeric_limits<int32_t>::max()) {
        ini->WriteInteger(section, FName, static_cast<int32_t>(value));
      } else {
        ini->WriteString(section, FName, std::to_string(value));
      }
      break;
    }
    case otFloat:
      ini->WriteFloat(section, FName, FData->AsFloat());
      break;
    case otBool:
      ini->WriteBool(section, FName, FData->AsBool());
      break;
    case otStr:
      ini->WriteString(section, FName, FData->AsStr());
      break;
    case otObject:
      if (FData->FDataObj != nullptr) {
        // Only the class name is written. Load never reads otObject values back.
        ini->WriteString(section, FName, std::string(FData->FDataObj->ClassName()));
      }
      break;
    default:
      break;  // ordinals and untyped options are not stored
  }
}

// ---- TOptionSection ----

TOptionSection::TOptionSection(TOptions* RootOptions, std::string_view FullPathName)
    : FRootOptions(RootOptions), FFullPathName(FullPathName) {
  // The section name is the text after the last backslash or colon: "Configuration\Colors" gives
  // "Colors".
  const size_t cut = FFullPathName.find_last_of("\\:");
  FSectionName = cut == std::string::npos ? FFullPathName : FFullPathName.substr(cut + 1);
}

TOptionSection::~TOptionSection() {
  while (!FOptionList.empty()) FOptionList.pop_back();
}

bool TOptionSection::DefaultInHKLM() const {
  OptionsGuard guard(FRootOptions);
  return FDefaultInHKLM;
}

void TOptionSection::SetDefaultInHKLM(bool value) {
  OptionsGuard guard(FRootOptions);
  FDefaultInHKLM = value;
}

const ClassInfo& TOptionSection::StaticClass() {
  static const ClassInfo info{"OptionsBase.TOptionSection", "TOptionSection",
                              &TObject::StaticClass(), nullptr};
  return info;
}

int32_t TOptionSection::Count() const {
  OptionsGuard guard(FRootOptions);
  return static_cast<int32_t>(FOptionList.size());
}

TOption* TOptionSection::Option(int32_t index) const {
  OptionsGuard guard(FRootOptions);
  // An index out of range gives null.
  if (index < 0 || static_cast<size_t>(index) >= FOptionList.size()) return nullptr;
  return FOptionList[static_cast<size_t>(index)].get();
}

namespace {

// Adds the option, then sets its current and default value.
template <typename T>
TOption* AddWithValue(TOptionSection* section, std::string_view name, TOptionType type, T value,
                      void (TOptionData::*setter)(T)) {
  // Sets both the current and the default value, so IsDefault is true right afterwards. Adding a
  // name that already exists overwrites both values.
  OptionsGuard guard(section->RootOptions());
  TOption* option = section->AddOption(name, type);
  (option->Data()->*setter)(value);
  (option->DefaultData()->*setter)(value);
  return option;
}

}  // namespace

// The lookup ignores case. A new option is inserted at its sorted place, and an existing one keeps
// its place. The type is applied every time, which clears the text when switching away from otStr.
TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType) {
  OptionsGuard guard(FRootOptions);
  TOption* option = FindOption({}, aName, false);
  if (option == nullptr) {
    auto created = std::make_unique<TOption>(this);
    created->FName = std::string(aName);
    const auto place = std::upper_bound(FOptionList.begin(), FOptionList.end(), aName,
                                        [](std::string_view name, const auto& o) {
                                          return AsciiCompareNoCase(name, o->FName) < 0;
                                        });
    option = FOptionList.insert(place, std::move(created))->get();
  }
  option->FData->SetDataType(aType);
  return option;
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, double aValue) {
  return AddWithValue(this, aName, aType, aValue, &TOptionData::SetFloat);
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, int64_t aValue) {
  return AddWithValue(this, aName, aType, aValue, &TOptionData::SetInt);
}

// Plain int arguments, such as the literal 96, are widened here to the int64 overload.
TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, int aValue) {
  return AddOption(aName, aType, static_cast<int64_t>(aValue));
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType,
                                   std::string_view aValue) {
  return AddWithValue(this, aName, aType, aValue, &TOptionData::SetStr);
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, const char* aValue) {
  // A null pointer counts as empty text.
  return AddOption(aName, aType, std::string_view(aValue != nullptr ? aValue : ""));
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, bool aValue) {
  return AddWithValue(this, aName, aType, aValue, &TOptionData::SetBool);
}

TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType, TObject* aValue) {
  return AddWithValue(this, aName, aType, aValue, &TOptionData::SetObj);
}

// The store owns the object: it goes into the option's FOwnedObjects, which the option's
// destructor frees. ocFreeOnDestroy is set even for a null object.
TOption* TOptionSection::AddOption(std::string_view aName, TOptionType aType,
                                   std::unique_ptr<TObject> aValue) {
  OptionsGuard guard(FRootOptions);
  TObject* object = aValue.get();
  TOption* option = AddOption(aName, aType, object);
  if (aValue != nullptr) option->FOwnedObjects.push_back(std::move(aValue));
  TOptionControlSet control = option->Control();
  control.Include(ocFreeOnDestroy);
  option->SetControl(control);
  return option;
}

TOptionSection* TOptionSection::FindSection(std::string_view aPath, bool bCreate) {
  OptionsGuard guard(FRootOptions);
  // The cache matches only when the path given equals the full path of the section found last,
  // which for the root are the same string.
  if (FLastSection != nullptr && FLastSection->FFullPathName == aPath) return FLastSection;
  // Splits at the first backslash: "A\B\C" gives head "A" and rest "B\C". An empty head, as from a
  // leading or doubled backslash, is skipped, and an empty path returns this section.
  const size_t slash = aPath.find('\\');
  const std::string_view head = aPath.substr(0, slash);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : aPath.substr(slash + 1);
  if (head.empty()) return rest.empty() ? this : FindSection(rest, bCreate);
  TOptionSection* section = nullptr;
  TOption* option = FindOption({}, head, false);
  if (option != nullptr) {
    // An existing option of another type gives null, and no section is created over it.
    if (option->FData->FDataType == otSection) {
      section = static_cast<TOptionSection*>(option->FData->FDataObj);
    }
  } else if (bCreate) {
    // Builds the child's full path: the root "" plus "Feedback" gives "Feedback", and below that
    // "Feedback\Sub".
    std::string path = FFullPathName;
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += head;
    auto created = std::make_unique<TOptionSection>(FRootOptions, path);
    section = created.get();
    AddOption(head, otSection, std::unique_ptr<TObject>(std::move(created)));
  }
  if (section != nullptr && !rest.empty()) section = section->FindSection(rest, bCreate);
  // The result is cached even when it is null.
  FLastSection = section;
  return section;
}

TOptionSection* TOptionSection::FindSection(std::span<const std::string> aPath, bool bCreate) {
  // Joins the parts with backslashes: {"A","B"} gives "A\B".
  std::string path;
  for (const std::string& part : aPath) {
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += part;
  }
  return FindSection(path, bCreate);
}

TOption* TOptionSection::FindOption(std::string_view aPath, std::string_view aName, bool bCreate) {
  OptionsGuard guard(FRootOptions);
  if (!aPath.empty()) {
    // A non-empty path creates any missing sections even when bCreate is false.
    TOptionSection* section = FindSection(aPath, true);
    return section != nullptr ? section->FindOption({}, aName, bCreate) : nullptr;
  }
  // A linear search that ignores case, skipped when the cached option already matches.
  if (FLastOption == nullptr || !AsciiEqualNoCase(FLastOption->FName, aName)) {
    FLastOption = nullptr;
    for (const auto& option : FOptionList) {
      if (AsciiEqualNoCase(option->FName, aName)) {
        FLastOption = option.get();
        break;
      }
    }
  }
  // A created option is untyped, so its first typed read loads it from storage.
  if (FLastOption == nullptr && bCreate) return AddOption(aName, otUnknown);
  return FLastOption;
}

TOption* TOptionSection::GetOption(std::string_view Section, std::string_view aName) {
  return FindOption(Section, aName, true);
}

TOption* TOptionSection::GetOption(std::string_view aName) { return FindOption({}, aName, true); }

TOptionData* TOptionSection::GetOptionData(std::string_view Section, std::string_view aName) {
  TOption* option = GetOption(Section, aName);
  return option != nullptr ? option->Data() : nullptr;
}

TOptionData* TOptionSection::GetOptionData(std::string_view aName) {
  return GetOptionData({}, aName);
}

void TOptionSection::Load() {
  OptionsGuard guard(FRootOptions);
  OpenScope open(FRootOptions);
  CustomIniFile* ini = FRootOptions != nullptr ? FRootOptions->IniFile() : nullptr;
  // A named section that is absent from storage and has no options is skipped. The root, whose
  // path is empty, always loads.
  if (!FFullPathName.empty() && ini != nullptr && !ini->SectionExists(FFullPathName) &&
      FOptionList.empty()) {
    return;
  }
  for (size_t i = 0; i < FOptionList.size(); ++i) {
    TOption* option = FOptionList[i].get();
    if (!option->Control().Contains(ocDoNotRead)) option->Load();
  }
}

void TOptionSection::Save() {
  OptionsGuard guard(FRootOptions);
  OpenScope open(FRootOptions);
  for (size_t i = 0; i < FOptionList.size(); ++i) {
    TOption* option = FOptionList[i].get();
    if (option->Control().Contains(ocDoNotWrite)) continue;
    // One value that cannot be stored does not keep the others from being saved.
    try {
      option->Save();
    } catch (const std::exception& e) {
      Debugger().SendException(&e);
    }
  }
}

// Copies defaults directly, without DoChange, so OnChange does not fire. Nested sections are reset
// recursively.
void TOptionSection::Reset() {
  OptionsGuard guard(FRootOptions);
  for (const auto& option : FOptionList) {
    if (option->FData->FDataType == otSection) {
      if (auto* section = static_cast<TOptionSection*>(option->FData->FDataObj)) section->Reset();
    } else {
      option->FData->CopyFrom(*option->FDefaultData);
    }
  }
}

// ---- TOptions ----

TOptions::TOptions(std::string_view RegPath, bool UseReg, Registry& registry)
    : FRegistry(registry), FUseRegistry(UseReg) {
  FDefaultSection = std::make_unique<TOptionSection>(this, "");
  // An empty RegPath gives program name + major version + ".ini", for example "tool3.ini". A
  // registry path is kept as given. Otherwise the extension becomes ".ini", and a name with no '/'
  // is placed in the program's folder: "opts.cfg" gives folder + "opts.ini".
  if (RegPath.empty()) {
    FFileName = ProgramName() + std::to_string(kVersionMajor) + ".ini";
  } else if (UseReg) {
    FFileName = std::string(RegPath);
  } else {
    FFileName = WithoutExtension(RegPath) + ".ini";
    if (FFileName.find('/') == std::string::npos) FFileName = ProgramFolder() + FFileName;
  }
}

TOptions::~TOptions() {
  std::scoped_lock lock(FLock);
  // Drops the ini object without calling UpdateFile. Only Close and UpdateFile write.
  FIniFile.reset();
  FDefaultSection.reset();
}

std::string TOptions::OptionsKey() const {
  // The prefix plus the file name without its extension (folders kept): "opts.ini" gives prefix +
  // "opts".
  const std::string name = FFileName.empty() ? ProgramName() : WithoutExtension(FFileName);
  return std::string(kOptionsKeyPrefix) + name;
}

void TOptions::Open() {
  std::scoped_lock lock(FLock);
  if (FUseRegistry && FIniFile == nullptr) {
    // Opened as asked: a read-only store never creates the key.
    FIniFile = std::make_unique<RegistryIniFile>(FRegistry, RegistryRoot::kCurrentUser,
                                                 OptionsKey(), FReadonlyDevice);
  }
  // With neither registry nor file name there is no ini object, yet the count still rises so that
  // Close stays balanced.
  if (FIniFile == nullptr && !FFileName.empty()) {
    FIniFile = std::make_unique<MemIniFile>(FFileName, FReadonlyDevice);
  }
  ++FOpenCount;
}

void TOptions::Close() {
  std::scoped_lock lock(FLock);
  // A Close without a matching Open stays at 0 and still flushes and drops the ini object.
  if (FOpenCount > 0) --FOpenCount;
  if (FOpenCount > 0) return;
  if (!FReadonlyDevice && FIniFile != nullptr) {
    try {
      // A write failure is reported to the debugger, not raised.
      FIniFile->UpdateFile();
    } catch (const std::exception& e) {
      Debugger().SendException(&e);
    }
  }
  FIniFile.reset();
}

void TOptions::Load() {
  std::scoped_lock lock(FLock);
  try {
    OpenScope open(this);
    FDefaultSection->Load();
  } catch (const std::exception& e) {
    Debugger().SendException(&e);
  }
  // Runs after the scope has closed, so the handler receives null unless an outer Open still holds
  // the ini object.
  if (FOnRead) FOnRead(FIniFile.get());
}

void TOptions::Save() {
  std::scoped_lock lock(FLock);
  // A read-only store skips OnSave as well.
  if (FReadonlyDevice) return;
  try {
    OpenScope open(this);
    FDefaultSection->Save();
  } catch (const std::exception& e) {
    Debugger().SendException(&e);
  }
  if (FOnSave) FOnSave(FIniFile.get());
}

void TOptions::ResetAll() {
  std::scoped_lock lock(FLock);
  FDefaultSection->Reset();
}

// Writes pending changes without closing the store.
void TOptions::UpdateFile() {
  std::scoped_lock lock(FLock);
  if (FIniFile == nullptr || FReadonlyDevice) return;
  try {
    FIniFile->UpdateFile();
  } catch (const std::exception& e) {
    Debugger().SendException(&e);
  }
}

bool TOptions::ReadonlyDevice() const {
  std::scoped_lock lock(FLock);
  return FReadonlyDevice;
}

void TOptions::SetReadonlyDevice(bool value) {
  std::scoped_lock lock(FLock);
  FReadonlyDevice = value;
}

CustomIniFile* TOptions::IniFile() const {
  std::scoped_lock lock(FLock);
  return FIniFile.get();
}

void TOptions::SetOnSave(TNotifyEvent value) {
  std::scoped_lock lock(FLock);
  FOnSave = std::move(value);
}

void TOptions::SetOnRead(TNotifyEvent value) {
  std::scoped_lock lock(FLock);
  FOnRead = std::move(value);
}

void TOptions::SetOnChange(TNotifyEvent value) {
  std::scoped_lock lock(FLock);
  FOnChange = std::move(value);
}

TOptionSection* TOptions::FindSection(std::string_view aPath, bool bCreate) {
  std::scoped_lock lock(FLock);
  return FDefaultSection->FindSection(aPath, bCreate);
}

TOptionSection* TOptions::FindSection(std::span<const std::string> aPath, bool bCreate) {
  std::scoped_lock lock(FLock);
  return FDefaultSection->FindSection(aPath, bCreate);
}

TOption* TOptions::GetOption(std::string_view Section, std::string_view aName) {
  std::scoped_lock lock(FLock);
  return FDefaultSection->GetOption(Section, aName);
}

TOptionData* TOptions::GetOptionData(std::string_view Section, std::string_view aName) {
  std::scoped_lock lock(FLock);
  return FDefaultSection->GetOptionData(Section, aName);
}

// ---- Defaults and the program's store ----

void RegisterDefaultOptions(TOptions* Options) {
  if (Options == nullptr) return;
  std::scoped_lock lock(Options->Lock());
  // Call this before Load: AddOption overwrites both the current and the default value of an
  // option that already exists.
  TOptionSection* configuration = Options->FindSection("Configuration", true);
  configuration->AddOption("Disclaimer", otBool, false);
  configuration->AddOption("ShowSplashScreen", otBool, true);
  configuration->AddOption("TipsOnStartup", otBool, true);
  configuration->AddOption("CurrentTip", otInt, 1);
  configuration->AddOption("ShowHints", otBool, true);
  configuration->AddOption("DefaultLogLevel", otInt, 2);
  configuration->AddOption("DarkMode", otBool, false);
  configuration->AddOption("DPI", otInt, 96);
  configuration->AddOption("ForceDPI", otBool, false);
  TOptionSection* feedback = Options->FindSection("Feedback", true);
  feedback->AddOption("Name", otStr, "");
  feedback->AddOption("Email", otStr, "");
  feedback->AddOption("IncludeScreenShot", otBool, true);
}

// Null until SetGlobalOptions has been called.
TOptions* GlobalOptions() { return GlobalOptionsSlot().get(); }

void SetGlobalOptions(std::unique_ptr<TOptions> options) {
  GlobalOptionsSlot() = std::move(options);
}

void InitOptionsBaseModule() { GlobalOptionsSlot().reset(); }

// Saves the program's store, if there is one, and then destroys it.
void FinalizeOptionsBaseModule() {
  if (TOptions* options = GlobalOptions()) options->Save();
  GlobalOptionsSlot().reset();
}

}  // namespace ds
