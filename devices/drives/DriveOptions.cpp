/*
 * Registers five drive options with their defaults in the options store and reads and writes them
 * by name. Reads fall back to a default or an empty string when the store, the section, the option
 * or its data is missing.
 */
#include "devices/drives/DriveOptions.h"

#include <mutex>

#include "foundation/options/OptionsBase.h"

namespace ds {
namespace {

// Both lookups pass false, so a read never creates the section or the option. The empty first
// argument is passed to FindOption as given.
TOption* FindDriveOption(TOptions* options, std::string_view name) {
  if (options == nullptr) return nullptr;
  TOptionSection* section = options->FindSection(kDriveOptionsSection, false);
  return section != nullptr ? section->FindOption("", name, false) : nullptr;
}

}  // namespace

void RegisterDriveOptions(TOptions* options) {
  if (options == nullptr) return;
  // Holds the store's lock so the section and all five options are added as one step for other
  // holders of that lock.
  std::scoped_lock lock(options->Lock());
  // Passing true creates the section when it is absent.
  TOptionSection* configuration = options->FindSection(kDriveOptionsSection, true);
  configuration->AddOption("LASTFolder", otStr, "");
  configuration->AddOption("LASTImage", otStr, "");
  configuration->AddOption("UseSPTI", otBool, true);
  configuration->AddOption("IgnoreFloppies", otBool, true);
  configuration->AddOption("PhysicalOnly", otBool, false);
}

bool DriveOptionBool(TOptions* options, std::string_view name, bool default_value) {
  TOption* option = FindDriveOption(options, name);
  // For example, if "UseSPTI" is not registered, DriveOptionBool(options, "UseSPTI", false)
  // returns false rather than the registered default of true.
  if (option == nullptr || option->Data() == nullptr) return default_value;
  return option->Data()->Bool();
}

std::string DriveOptionStr(TOptions* options, std::string_view name) {
  TOption* option = FindDriveOption(options, name);
  if (option == nullptr || option->Data() == nullptr) return {};
  return option->Data()->Str();
}

void SetDriveOptionStr(TOptions* options, std::string_view name, std::string_view value) {
  if (options == nullptr) return;
  // When GetOptionData returns null, the value is dropped without any error.
  TOptionData* data = options->GetOptionData(kDriveOptionsSection, name);
  if (data != nullptr) data->SetStr(value);
}

}  // namespace ds
