/*
 * Tests TOptions, a tree of named sections and typed options whose values load from and save to a
 * store: a registry key, held by a FakeRegistry in memory or a FileRegistry of folders, or a
 * single INI file. Sections are found or made by backslash-separated paths, case-insensitively,
 * and GetOptionData creates what is missing; an untyped option takes its type and value on the
 * first typed read. Tests cover how stored types convert, the form each type is saved in,
 * read-only devices that create and write nothing, counted Open and Close with the change, save
 * and read callbacks, control flags with a local-machine fallback, traced save failures and one
 * store shared by threads.
 */
#include "foundation/options/OptionsBase.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/system/Version.h"
#include "foundation/text/UtilsStrings.h"
#include "foundation/trace/UDebug.h"
#include "platform/WinError.h"
#include "platform/fake/FakeRegistry.h"
#include "platform/linux/FileRegistry.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempFolder;
using namespace std::chrono_literals;
const auto kUser = RegistryRoot::kCurrentUser;
// The key a store named "test" on the registry uses, as the Open test shows; tests write values
// below it directly.
const std::string kKey = "Software\\Pellium\\test";

// Asking for A\B creates both sections; the option stays untyped until Int() loads the stored 7
// and sets otInt, its default taking the same type.
TEST(TOptions, AskingForAnOptionMakesItsSectionsAndTheFirstTypedReadLoadsIt) {
  FakeRegistry registry;
  ASSERT_TRUE(registry.WriteValue(kUser, kKey + "\\A\\B", "X", RegistryValue::Integer(7)).ok());
  TOptions options("test", true, registry);
  TOptionData* data = options.GetOptionData("A\\B", "X");
  ASSERT_NE(data, nullptr);
  EXPECT_NE(options.FindSection("A", false), nullptr);
  TOptionSection* section = options.FindSection("A\\B", false);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->FullPathName(), "A\\B");
  EXPECT_EQ(section->SectionName(), "B");
  EXPECT_EQ(data->DataType(), otUnknown);
  EXPECT_EQ(data->Int(), 7);
  EXPECT_EQ(data->DataType(), otInt);
  // Option names match case-insensitively: "x" finds X.
  EXPECT_EQ(options.GetOption("A\\B", "x")->DefaultData()->DataType(), otInt);
  EXPECT_EQ(options.FindSection("A\\C", false), nullptr);
  EXPECT_EQ(options.IniFile(), nullptr);  // opened for the read, closed again
}

// Text parses to a full 64-bit value, negative ones included; a 32-bit integer keeps its sign;
// text that is not wholly a number, binary data and a missing value all leave the default 33.
TEST(TOptions, IntegersLoadByTheirStoredType) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> stored;
    int64_t expected;
  };
  const Case cases[] = {
      {"text beyond 32 bits", RegistryValue::Text("5000000000"), 5000000000},
      {"negative text", RegistryValue::Text("-12"), -12},
      {"text that is no number", RegistryValue::Text("12 apples"), 33},
      {"32-bit integer, all bits set", RegistryValue::Integer(-1), -1},
      {"32-bit integer", RegistryValue::Integer(2000), 2000},
      {"binary", RegistryValue::Binary({1, 0, 0, 0}), 33},
      {"missing", std::nullopt, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry registry;
    if (c.stored) {
      ASSERT_TRUE(registry.WriteValue(kUser, kKey + "\\S", "N", *c.stored).ok());
    }
    // "test.exe" gives the same key as "test", since the key drops ".exe", as the creation-rule
    // test shows.
    TOptions options("test.exe", true, registry);
    options.FindSection("S", true)->AddOption("N", otInt, 33);
    options.Load();
    EXPECT_EQ(options.GetOptionData("S", "N")->Int(), c.expected);
  }
}

// An untyped option read as a Boolean: text "1" and nonzero integers are true; "0", 0, text that
// is no number and a missing value are false.
TEST(TOptions, FirstBooleanReadOfAnUntypedOption) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> stored;
    bool expected;
  };
  const Case cases[] = {
      {"text 1", RegistryValue::Text("1"), true},
      {"text 0", RegistryValue::Text("0"), false},
      {"integer 0", RegistryValue::Integer(0), false},
      {"integer 7", RegistryValue::Integer(7), true},
      {"text no number", RegistryValue::Text("yes"), false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry registry;
    if (c.stored) {
      ASSERT_TRUE(registry.WriteValue(kUser, kKey + "\\S", "B", *c.stored).ok());
    }
    TOptions options("test", true, registry);
    EXPECT_EQ(options.GetOptionData("S", "B")->Bool(), c.expected);
  }
}

// Saved forms: integers within 32 bits as integers, larger ones as text; doubles as 8 binary
// bytes; Booleans as text "1"; objects as their class name; ordinals, untyped options and
// ocDoNotWrite options are not written; subsections become subkeys.
TEST(TOptions, SavedFormsByType) {
  FakeRegistry registry;
  TOptions options("test", true, registry);
  TOptionSection* s = options.FindSection("S", true);
  s->AddOption("Big", otInt, int64_t{2147483648});
  s->AddOption("Min", otInt, int64_t{-2147483648LL});
  s->AddOption("Small", otInt, 5);
  s->AddOption("Float", otFloat, 1.5);
  s->AddOption("Bool", otBool, true);
  s->AddOption("Text", otStr, "C:\\x");
  s->AddOption("Object", otObject, static_cast<TObject*>(s));
  s->AddOption("Ord", otOrd)->Data()->SetOrd(3);
  s->AddOption("Untyped", otUnknown);
  s->AddOption("Skipped", otInt, 1)->SetControl({ocDoNotWrite});
  options.FindSection("S\\Sub", true)->AddOption("Inner", otInt, 9);
  options.Save();

  const std::string key = kKey + "\\S";
  EXPECT_EQ(registry.ReadValue(kUser, key, "Big"), RegistryValue::Text("2147483648"));
  // -2147483648 fits in 32 bits, so unlike 2147483648 it stays an integer.
  EXPECT_EQ(registry.ReadValue(kUser, key, "Min"), RegistryValue::Integer(INT32_MIN));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Small"), RegistryValue::Integer(5));
  std::vector<uint8_t> one_and_a_half(8);
  const auto bits = std::bit_cast<uint64_t>(1.5);
  // Builds the double's bytes low byte first, the form the saved binary value must match.
  for (int i = 0; i < 8; ++i) one_and_a_half[i] = static_cast<uint8_t>(bits >> (8 * i));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Float"), RegistryValue::Binary(one_and_a_half));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Bool"), RegistryValue::Text("1"));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Text"), RegistryValue::Text("C:\\x"));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Object"), RegistryValue::Text("TOptionSection"));
  EXPECT_EQ(registry.ReadValue(kUser, key, "Ord"), std::nullopt);
  EXPECT_EQ(registry.ReadValue(kUser, key, "Untyped"), std::nullopt);
  EXPECT_EQ(registry.ReadValue(kUser, key, "Skipped"), std::nullopt);
  EXPECT_EQ(registry.ReadValue(kUser, key + "\\Sub", "Inner"), RegistryValue::Integer(9));
}

TEST(TOptions, RoundTripThroughSettingsFiles) {
  TempFolder temp;
  // Each key path becomes nested folders below the user root, as the check below shows.
  FileRegistry registry((temp.path() / "user").string(), (temp.path() / "machine").string());
  auto declare = [](TOptions& options) {
    TOptionSection* s = options.FindSection("Configuration\\Drives", true);
    s->AddOption("Big", otInt, 0);
    s->AddOption("Negative", otInt, 0);
    s->AddOption("Scale", otFloat, 0.0);
    s->AddOption("Flag", otBool, false);
    s->AddOption("Folder", otStr, "");
  };
  {
    TOptions options("driveserver", true, registry);
    declare(options);
    options.GetOptionData("Configuration\\Drives", "Big")->SetInt(5000000000);
    options.GetOptionData("Configuration\\Drives", "Negative")->SetInt(-1);
    options.GetOptionData("Configuration\\Drives", "Scale")->SetFloat(0.1);
    options.GetOptionData("Configuration\\Drives", "Flag")->SetBool(true);
    // Text with a multi-byte UTF-8 sequence, a newline and a backslash checks the file form's
    // escaping.
    options.GetOptionData("Configuration\\Drives", "Folder")->SetStr("/m\xC3\xA4nt\n\\x");
    options.Save();
  }
  EXPECT_TRUE(fs::exists(temp.path() / "user/Software/Pellium/driveserver/Configuration/Drives"));
  TOptions options("driveserver", true, registry);
  declare(options);
  options.Load();
  TOptionSection* s = options.FindSection("Configuration\\Drives", false);
  EXPECT_EQ(s->GetOptionData("Big")->Int(), 5000000000);
  EXPECT_EQ(s->GetOptionData("Negative")->Int(), -1);
  EXPECT_EQ(s->GetOptionData("Scale")->Float(), 0.1);
  EXPECT_TRUE(s->GetOptionData("Flag")->Bool());
  EXPECT_EQ(s->GetOptionData("Folder")->Str(), "/m\xC3\xA4nt\n\\x");
  // OptionLen counts two per character ("Case" gives 8); these 9 bytes of UTF-8 hold 8 characters,
  // giving 16.
  EXPECT_EQ(s->GetOptionData("Folder")->OptionLen(), 2 * 8);
}

// The values file holds an integer with trailing letters, a text with an unknown escape and stray
// bytes after the last line; each bad value falls back to its default.
TEST(TOptions, DamagedSettingsReadAsDefaults) {
  TempFolder temp;
  const fs::path folder = temp.path() / "user/Software/Pellium/test/S";
  fs::create_directories(folder);
  std::ofstream(folder / ".values", std::ios::binary) << "# ds-settings 1\ninteger\tN\t12x\n"
                                                         "text\tT\t\\q\n\xff\xfe";
  FileRegistry registry((temp.path() / "user").string(), (temp.path() / "machine").string());
  TOptions options("test", true, registry);
  options.SetReadonlyDevice(true);
  TOptionSection* s = options.FindSection("S", true);
  s->AddOption("N", otInt, 4);
  s->AddOption("T", otStr, "dflt");
  options.Load();
  EXPECT_EQ(s->GetOptionData("N")->Int(), 4);
  EXPECT_EQ(s->GetOptionData("T")->Str(), "dflt");
}

// On a read-only device, Load, Open, UpdateFile, Close and Save create no folder; reads still
// return the declared defaults.
TEST(TOptions, AReadOnlyStoreNeverCreatesOrWritesAnything) {
  TempFolder temp;
  const fs::path user = temp.path() / "user";
  FileRegistry registry(user.string(), (temp.path() / "machine").string());
  TOptions options("driveserver", true, registry);
  options.SetReadonlyDevice(true);
  RegisterDefaultOptions(&options);
  options.Load();
  options.Open();
  EXPECT_TRUE(options.GetOptionData("Configuration", "ShowHints")->Bool());
  // An untyped option in a section that exists nowhere reads as 0.
  EXPECT_EQ(options.GetOptionData("New\\Section", "Untyped")->Int(), 0);
  options.GetOptionData("Configuration", "DPI")->SetInt(144);
  options.UpdateFile();
  options.Close();
  options.Save();
  EXPECT_FALSE(fs::exists(user));

  // The same for an INI store: no file appears, and an existing one stays as it was.
  const fs::path ini = temp.path() / "options.ini";
  for (const bool file_exists : {false, true}) {
    SCOPED_TRACE(file_exists);
    if (file_exists) std::ofstream(ini) << "[Configuration]\nDPI=120\n";
    TOptions store(ini.string(), false, registry);
    store.SetReadonlyDevice(true);
    RegisterDefaultOptions(&store);
    store.Load();
    // An existing file supplies 120; without it the declared default, 96, stays.
    EXPECT_EQ(store.GetOptionData("Configuration", "DPI")->Int(), file_exists ? 120 : 96);
    store.GetOptionData("Configuration", "DPI")->SetInt(200);
    store.Save();
    store.Open();
    store.Close();
    EXPECT_EQ(fs::exists(ini), file_exists);
    if (file_exists) {
      EXPECT_EQ(ReadWholeFile(ini), "[Configuration]\nDPI=120\n");
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()),
            1);  // only the INI file this test made
}

// The ini object of a store opened before it was made read-only was made writable; the
// store still writes nothing through it, by an option, a section or the store.
TEST(TOptions, AStoreMadeReadOnlyWhileOpenWritesNothing) {
  // The store is opened before it is made read-only; then saves through an option, a section, the
  // root and the store, and UpdateFile, write nothing and create no key.
  FakeRegistry registry;
  TOptions options("test", true, registry);
  RegisterDefaultOptions(&options);
  options.Open();
  options.SetReadonlyDevice(true);
  options.GetOption("Configuration", "DPI")->Save();
  options.FindSection("Feedback", false)->Save();
  options.DefaultSection()->Save();
  options.Save();
  options.UpdateFile();
  options.Close();
  EXPECT_EQ(registry.WriteCount(), 0);
  EXPECT_FALSE(registry.KeyExists(kUser, kKey));
}

// The INI store replaces the extension with .ini, writes one header per section with its full
// path, sorts names within a section and leaves a blank line between sections; the registry is
// untouched.
TEST(TOptions, IniStoreKeepsTheTreeInOneFile) {
  TempFolder temp;
  FakeRegistry registry;
  const std::string name = (temp.path() / "settings.cfg").string();
  {
    TOptions options(name, false, registry);
    EXPECT_EQ(options.FileName(), (temp.path() / "settings.ini").string());
    TOptionSection* s = options.FindSection("Configuration\\Drives", true);
    s->AddOption("Big", otInt, int64_t{5000000000});
    s->AddOption("Scale", otFloat, 0.25);
    s->AddOption("Flag", otBool, true);
    options.FindSection("Feedback", true)->AddOption("Name", otStr, "Ann");
    options.Save();
  }
  EXPECT_EQ(ReadWholeFile(temp.path() / "settings.ini"),
            "[Configuration\\Drives]\nBig=5000000000\nFlag=1\nScale=0.25\n\n"
            "[Feedback]\nName=Ann\n");
  EXPECT_EQ(registry.WriteCount(), 0);
  TOptions options(name, false, registry);
  options.SetReadonlyDevice(true);
  // Section and option names are found whatever their case.
  EXPECT_EQ(options.GetOptionData("configuration\\drives", "big")->Int(), 5000000000);
  EXPECT_EQ(options.GetOptionData("Configuration\\Drives", "Scale")->Float(), 0.25);
  EXPECT_TRUE(options.GetOptionData("Configuration\\Drives", "Flag")->Bool());
  EXPECT_EQ(options.GetOptionData("Feedback", "Name")->Str(), "Ann");
}

// Rules: an empty name becomes the program's stem plus the major version, with ".ini" for the file
// name; a registry key drops a trailing ".exe"; a relative INI name is placed beside the program
// with its extension changed to .ini; a dot in a folder is not taken as an extension.
TEST(TOptions, FileNameAndKeyFollowTheCreationRules) {
  const std::string program = GetModuleFileNameStr();
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  std::string stem = program.substr(folder.size());
  // Cuts the last extension from the program's file name, if it has one.
  stem = stem.substr(0, stem.rfind('.') == std::string::npos ? stem.size() : stem.rfind('.'));
  FakeRegistry registry;
  struct Case {
    std::string reg_path;
    bool use_registry;
    std::string file_name;
    std::string key;
  };
  const std::string versioned = stem + std::to_string(kVersionMajor);
  const Case cases[] = {
      {"", true, versioned + ".ini", "Software\\Pellium\\" + versioned},
      {"", false, versioned + ".ini", "Software\\Pellium\\" + versioned},
      {"driveserver", true, "driveserver", "Software\\Pellium\\driveserver"},
      {"drive.server.exe", true, "drive.server.exe", "Software\\Pellium\\drive.server"},
      {"conf.cfg", false, folder + "conf.ini", ""},
      {"/etc/x.d/conf", false, "/etc/x.d/conf.ini", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg_path);
    TOptions options(c.reg_path, c.use_registry, registry);
    EXPECT_EQ(options.FileName(), c.file_name);
    if (!c.key.empty()) {
      EXPECT_EQ(options.OptionsKey(), c.key);
    }
  }
}

TEST(TOptions, RegisterDefaultOptionsDeclaresTheCommonOptions) {
  // A null store is accepted and nothing is declared.
  RegisterDefaultOptions(nullptr);
  FakeRegistry registry;
  TOptions options("test", true, registry);
  RegisterDefaultOptions(&options);
  struct Case {
    const char* section;
    const char* name;
    TOptionType type;
    int64_t value;  // Booleans as 0/1; texts are empty
  };
  const Case cases[] = {
      {"Configuration", "Disclaimer", otBool, 0},
      {"Configuration", "ShowSplashScreen", otBool, 1},
      {"Configuration", "TipsOnStartup", otBool, 1},
      {"Configuration", "CurrentTip", otInt, 1},
      {"Configuration", "ShowHints", otBool, 1},
      {"Configuration", "DefaultLogLevel", otInt, 2},
      {"Configuration", "DarkMode", otBool, 0},
      {"Configuration", "DPI", otInt, 96},
      {"Configuration", "ForceDPI", otBool, 0},
      {"Feedback", "Name", otStr, 0},
      {"Feedback", "Email", otStr, 0},
      {"Feedback", "IncludeScreenShot", otBool, 1},
  };
  // Nine options in Configuration and three in Feedback, the twelve listed, all at their defaults,
  // and nothing written to the registry.
  EXPECT_EQ(options.FindSection("Configuration", false)->Count(), 9);
  EXPECT_EQ(options.FindSection("Feedback", false)->Count(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOption* option = options.GetOption(c.section, c.name);
    EXPECT_EQ(option->Data()->DataType(), c.type);
    EXPECT_EQ(option->DefaultData()->DataType(), c.type);
    EXPECT_TRUE(option->IsDefault());
    if (c.type == otStr) {
      EXPECT_EQ(option->Data()->Str(), "");
    } else {
      EXPECT_EQ(option->Data()->Int(), c.value);
    }
  }
  EXPECT_EQ(registry.WriteCount(), 0);
}

TEST(TOptions, SectionsOptionsDefaultsAndReset) {
  FakeRegistry registry;
  TOptions options("test", true, registry);
  TOptionSection* root = options.DefaultSection();
  TOptionSection* s = options.FindSection("S", true);
  EXPECT_EQ(root->FindSection("S", false), s);
  // The trailing backslash of the first part is taken as a separator, giving S\T rather than an
  // empty level.
  const std::vector<std::string> parts = {"S\\", "T"};
  TOptionSection* t = options.FindSection(parts, true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FullPathName(), "S\\T");
  EXPECT_EQ(s->FindSection("T", false), t);

  s->AddOption("plain", otInt, 1);
  // "plain" names an option, so asking for a section of that name, even with create, gives
  // nullptr.
  EXPECT_EQ(options.FindSection("S\\plain", true), nullptr);  // an option, not a section
  s->AddOption("Zeta", otStr, "Case");
  s->AddOption("alpha", otBool, true);
  EXPECT_EQ(s->GetOption("ZETA"), s->GetOption("zeta"));
  std::vector<std::string> names;
  for (int32_t i = 0; i < s->Count(); ++i) names.push_back(s->Option(i)->Name());
  // Options and subsections are listed together in case-insensitive name order.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "plain", "T", "Zeta"}));
  EXPECT_EQ(s->Option(-1), nullptr);
  EXPECT_EQ(s->Option(4), nullptr);

  TOption* text = s->GetOption("Zeta");
  text->Data()->SetStr("case");
  // IsDefault compares texts case-sensitively, though names match in any case; objects compare by
  // pointer.
  EXPECT_FALSE(text->IsDefault());  // case matters
  TOption* object = s->AddOption("Obj", otObject, static_cast<TObject*>(t));
  EXPECT_TRUE(object->IsDefault());
  object->Data()->SetObj(s);
  EXPECT_FALSE(object->IsDefault());
  t->AddOption("Inner", otInt, 3)->Data()->SetInt(4);
  s->GetOption("plain")->Data()->SetInt(2);

  // ResetAll restores every default, in subsections too.
  options.ResetAll();
  EXPECT_EQ(text->Data()->Str(), "Case");
  EXPECT_EQ(text->Data()->OptionLen(), 8);
  EXPECT_EQ(object->Data()->Obj(), t);
  EXPECT_EQ(s->GetOptionData("plain")->Int(), 1);
  EXPECT_EQ(t->GetOptionData("Inner")->Int(), 3);

  // Retyping clears a text; the default follows the current value's type.
  text->Data()->SetDataType(otInt);
  EXPECT_EQ(text->DefaultData()->DataType(), otInt);
  EXPECT_EQ(text->Data()->OptionLen(), 0);
}

// Value changes are reported with the option as sender; Open is counted, so two Opens need two
// Closes before the INI object goes, and one Close more does nothing.
TEST(TOptions, OpenIsCountedAndCallbacksSeeTheirObjects) {
  FakeRegistry registry;
  TOptions options("test", true, registry);
  std::vector<const TObject*> changed;
  std::vector<const TObject*> saved;
  std::vector<const TObject*> read;
  options.SetOnChange([&](TObject* sender) { changed.push_back(sender); });
  options.SetOnSave([&](TObject* sender) { saved.push_back(sender); });
  options.SetOnRead([&](TObject* sender) { read.push_back(sender); });
  TOption* option = options.FindSection("S", true)->AddOption("N", otInt);
  changed.clear();
  option->Data()->SetInt(5);
  option->DefaultData()->SetInt(6);  // a default's change is not reported
  EXPECT_EQ(changed, std::vector<const TObject*>{option});

  options.Open();
  options.Open();
  CustomIniFile* ini = options.IniFile();
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(ini->FileName(), kKey);
  options.Save();
  options.Load();
  options.Close();
  EXPECT_EQ(options.IniFile(), ini);
  options.Close();
  EXPECT_EQ(options.IniFile(), nullptr);
  options.Close();  // one too many: harmless
  options.Save();
  // The first Save ran while open and passed the INI object; the second ran closed and passed
  // nullptr; the one Load passed the INI object to the read callback.
  EXPECT_EQ(saved, (std::vector<const TObject*>{ini, nullptr}));
  EXPECT_EQ(read, std::vector<const TObject*>{ini});
}

// ocDoNotRead keeps the default 1 though 5 is stored; a section marked DefaultInHKLM takes a value
// missing for the user from the local machine; an unmarked section keeps its default.
TEST(TOptions, ControlFlagsAndTheLocalMachineFallback) {
  FakeRegistry registry;
  ASSERT_TRUE(registry.WriteValue(kUser, kKey + "\\S", "Skip", RegistryValue::Integer(5)).ok());
  ASSERT_TRUE(registry
                  .WriteValue(RegistryRoot::kLocalMachine, kKey + "\\M", "Path",
                              RegistryValue::Text("/srv/evidence"))
                  .ok());
  TOptions options("test", true, registry);
  TOption* skip = options.FindSection("S", true)->AddOption("Skip", otInt, 1);
  skip->SetControl({ocDoNotRead});
  TOptionSection* m = options.FindSection("M", true);
  m->SetDefaultInHKLM(true);
  TOption* path = m->AddOption("Path", otStr, "");
  TOption* user_only = options.FindSection("U", true)->AddOption("Path", otStr, "none");
  options.Load();
  EXPECT_EQ(skip->Data()->Int(), 1);
  EXPECT_EQ(path->Data()->Str(), "/srv/evidence");
  EXPECT_EQ(user_only->Data()->Str(), "none");
}

TEST(TOptions, SaveFailuresGoToTheTraceAndTheOtherValuesAreStillWritten) {
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener(runtime.path());
  const bool was_muted = DebuggerMuted.exchange(false);
  // A viewer known from an earlier test has gone: this record is dropped, or arrives and
  // is passed over below, and the trace finds this test's viewer.
  Debugger().SendEvent("start");
  TempFolder temp;
  FakeRegistry registry;
  {
    TOptions options((temp.path() / "x.ini").string(), false, registry);
    TOptionSection* s = options.FindSection("S", true);
    s->AddOption("A", otStr, "line\nbreak");
    s->AddOption("B", otInt, 2);
    options.Save();
  }
  {
    TOptions options("test", true, registry);
    // Every registry write now fails with this status, whose message must reach the trace.
    registry.FailWrites(Status(kErrorAccessDenied, "settings are locked down"));
    options.FindSection("S", true)->AddOption("C", otInt, 3);
    options.Save();
  }
  DebuggerMuted = was_muted;
  // The INI store cannot hold a text with a newline, so A is left out and B is still written.
  EXPECT_EQ(ReadWholeFile(temp.path() / "x.ini"), "[S]\nB=2\n");
  auto exceptions = [&](size_t messages) {
    std::vector<testing::TraceEvent> found;
    for (const auto& e : testing::TraceEvents(listener.WaitForMessages(messages, 10s))) {
      if (e.event != "start") found.push_back(e);
    }
    return found;
  };
  // Asks for two messages first; when the start record was one of them, two real ones are left
  // only by asking for three.
  std::vector<testing::TraceEvent> events = exceptions(2);
  if (events.size() < 2) events = exceptions(3);  // the start record came through
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "Exception");
  EXPECT_EQ(events[0].detail, "INI value \"line\nbreak\" of \"A\" cannot be stored");
  EXPECT_EQ(events[1].detail, "settings are locked down");
}

// 200 values spread over 7 sections; the device is read-only, so neither thread writes, and each
// opens and closes the store on every tenth read.
TEST(TOptions, TwoThreadsShareOneStore) {
  FakeRegistry registry;
  constexpr int kOptions = 200;
  for (int i = 0; i < kOptions; ++i) {
    ASSERT_TRUE(registry
                    .WriteValue(kUser, kKey + "\\S" + std::to_string(i % 7),
                                "N" + std::to_string(i), RegistryValue::Integer(i))
                    .ok());
  }
  TOptions options("test", true, registry);
  options.SetReadonlyDevice(true);
  auto reader = [&](int first) {
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < kOptions; ++k) {
        const int i = (first + k) % kOptions;
        if (k % 10 == 0) options.Open();
        EXPECT_EQ(
            options.GetOptionData("S" + std::to_string(i % 7), "N" + std::to_string(i))->Int(), i);
        if (k % 10 == 0) options.Close();
      }
    }
  };
  std::thread first(reader, 0);
  std::thread second(reader, kOptions / 2);
  first.join();
  second.join();
  // Every Open was paired with a Close, so the count is back to zero, and both threads together
  // made exactly the 7 sections.
  EXPECT_EQ(options.IniFile(), nullptr);
  EXPECT_EQ(options.DefaultSection()->Count(), 7);
}

// Control flags and the local-machine flag are read by Load and Save under the store's lock;
// changing them from another thread meanwhile is safe too.
TEST(TOptions, FlagsChangeWhileAnotherThreadLoadsAndSaves) {
  // Control flags and the local-machine flags change while the worker saves and loads without
  // pause; afterwards the values set in the last iteration, i = 1999, must hold.
  FakeRegistry registry;
  TOptions options("test", true, registry);
  TOptionSection* section = options.FindSection("S", true);
  TOption* option = section->AddOption("N", otInt, 1);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      options.Save();
      options.Load();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    option->SetControl(i % 2 == 0 ? TOptionControlSet{ocDoNotWrite} : TOptionControlSet{});
    option->SetDefaultInHKLM(i % 3 == 0);
    section->SetDefaultInHKLM(i % 5 == 0);
  }
  stop = true;
  worker.join();
  // 1999 is odd, so the last SetControl cleared ocDoNotWrite.
  EXPECT_FALSE(option->Control().Contains(ocDoNotWrite));
  EXPECT_EQ(option->DefaultInHKLM(), 1999 % 3 == 0);
  EXPECT_EQ(section->DefaultInHKLM(), 1999 % 5 == 0);
}

// No global store exists at first; SetGlobalOptions takes ownership, and the reset to nullptr
// leaves none for later tests.
TEST(TOptions, GlobalOptionsIsSetByStartUpCode) {
  EXPECT_EQ(GlobalOptions(), nullptr);
  FakeRegistry registry;
  auto options = std::make_unique<TOptions>("test", true, registry);
  options->SetReadonlyDevice(true);
  TOptions* raw = options.get();
  SetGlobalOptions(std::move(options));
  EXPECT_EQ(GlobalOptions(), raw);
  SetGlobalOptions(nullptr);
}

}  // namespace
}  // namespace ds
