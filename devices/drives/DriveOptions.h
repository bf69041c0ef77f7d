#pragma once
// DriveOptions: the drive options of section "Configuration" that the drive kinds read. Safe
// from any thread (the options store locks).
#include <string>
#include <string_view>

namespace ds {

class TOptions;

inline constexpr std::string_view kDriveOptionsSection = "Configuration";

// The options: name, type, default.
//   "LASTFolder"     text     empty  the folder chooser's start folder, the last one chosen
//   "LASTImage"      text     empty  the image chooser's start file
//   "UseSPTI"        Boolean  true
//   "IgnoreFloppies" Boolean  true   true starts the drive-letter scans at C (the server sets
//                                    it false)
//   "PhysicalOnly"   Boolean  false
//
// Adds the five options to options (nothing for null). The application calls it once.
void RegisterDriveOptions(TOptions* options);
// A Boolean drive option: its value when the option is registered or stored, else
// default_value (also for null options).
bool DriveOptionBool(TOptions* options, std::string_view name, bool default_value);
// A text drive option, empty when absent.
std::string DriveOptionStr(TOptions* options, std::string_view name);
// Stores a text drive option (nothing for null options).
void SetDriveOptionStr(TOptions* options, std::string_view name, std::string_view value);

}  // namespace ds
