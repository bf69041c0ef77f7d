/*
 * Tests FileRegistry, which keeps registry-style keys as folders under a user root and a machine
 * root. Each key folder holds one `.values` settings file. Writes format the key's entries with
 * FormatSettingsFile and replace the whole file; reads parse it with ParseSettingsFile and create
 * nothing. The tests cover round trips of each value type, case-insensitive keys and names,
 * refused paths and links, damaged and oversized files, and concurrent writers. They also cover
 * roots chosen from environment variables and the text format itself. Each fixture uses its own
 * TempFolder, so tests share no files.
 */
#include "platform/linux/FileRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/WinError.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempFolder;
using namespace std::string_literals;
const auto kUser = RegistryRoot::kCurrentUser;
const auto kMachine = RegistryRoot::kLocalMachine;

// Sets an environment variable while the object lives.
class ScopedEnv {
 public:
  // Saves the previous value, if any, and then sets the variable, or removes it when value is
  // null. FName keeps the caller's pointer, so the name must stay valid for the object's whole
  // life.
  ScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly the earlier state: a variable that existed gets its old text back, and one
  // that did not is removed again, so one case's environment never leaks into the next.
  ~ScopedEnv() {
    if (FOld) {
      ::setenv(FName, FOld->c_str(), 1);
    } else {
      ::unsetenv(FName);
    }
  }

 private:
  const char* FName;
  // Empty means the variable was unset, which is kept apart from a variable set to an empty
  // string.
  std::optional<std::string> FOld;
};

// Creates missing parent folders first, so tests can plant files at any depth, including outside
// the registry roots.
void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Member order matters: temp is declared first, so it exists before the two paths and the registry
// built from it. The user and machine folders are not created here, and
// ReadingNeverCreatesAnything relies on that.
class FileRegistryTest : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path user = temp.path() / "user";
  fs::path machine = temp.path() / "machine";
  FileRegistry registry{user.string(), machine.string()};
};

// The rows probe the file's escaping and types: text with tab, CR, LF, NUL and DEL bytes; a name
// holding a tab, a newline and a trailing backslash; the empty name; all 256 byte values; empty
// text and binary; and integers at their limits.
TEST_F(FileRegistryTest, ValuesKeepTheirTypeThroughTheFile) {
  std::vector<uint8_t> all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    std::string name;
    RegistryValue value;
  };
  const Case cases[] = {
      {"Int", RegistryValue::Integer(42)},
      {"Min", RegistryValue::Integer(INT32_MIN)},
      {"AllBits", RegistryValue::Integer(-1)},
      {"Text", RegistryValue::Text("C:\\Evidence\\case 1")},
      {"Controls", RegistryValue::Text("tab\tlf\ncr\rnul\0del\x7f\\x41"s)},
      {"Unicode", RegistryValue::Text("Gr\xC3\xBC\xC3\x9F"
                                      "e \xE2\x82\xAC \xED\xA0\x80")},
      {"EmptyText", RegistryValue::Text("")},
      {"Number as text", RegistryValue::Text("5000000000")},
      {"Float", RegistryValue::Binary({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"AllBytes", RegistryValue::Binary(all_bytes)},
      {"EmptyBinary", RegistryValue::Binary({})},
      {"", RegistryValue::Text("the key's default value")},
      {"Name\twith\nbreaks\\", RegistryValue::Integer(7)},
  };
  const std::string key = "Software\\Pellium\\driveserver\\Configuration";
  for (const Case& c : cases) {
    ASSERT_TRUE(registry.WriteValue(kUser, key, c.name, c.value).ok()) << c.name;
  }
  // A second FileRegistry reads the values back, so each one must come from the file and not from
  // the writer object.
  FileRegistry fresh{user.string(), machine.string()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fresh.ReadValue(kUser, key, c.name), c.value);
  }
  // Types are kept strictly: ReadString on an integer gives nullopt, and so does ReadInteger on
  // text that looks like a number.
  EXPECT_EQ(fresh.ReadInteger(kUser, key, "AllBits"), -1);
  EXPECT_EQ(fresh.ReadString(kUser, key, "AllBits"), std::nullopt);
  EXPECT_EQ(fresh.ReadInteger(kUser, key, "Number as text"), std::nullopt);
  EXPECT_EQ(fresh.ReadValue(kMachine, key, "Int"), std::nullopt);  // roots are apart
  // Backslash-separated key segments become nested folders, and the values live in the .values
  // file of the last one.
  EXPECT_TRUE(fs::is_regular_file(user / "Software/Pellium/driveserver/Configuration/.values"));
}

// Key segments and value names match without regard to case. The second write, spelled
// "SOFTWARE\\app", lands in the existing Software/App folder and replaces the integer Port with
// text in one entry. The empty key names the user root itself, which exists once anything has been
// written.
TEST_F(FileRegistryTest, NamesAndKeysMatchIgnoringCaseAndAWriteReplacesAnyType) {
  ASSERT_TRUE(registry.WriteValue(kUser, "Software\\App", "Port", RegistryValue::Integer(1)).ok());
  ASSERT_TRUE(registry.WriteValue(kUser, "SOFTWARE\\app", "PORT", RegistryValue::Text("443")).ok());
  EXPECT_EQ(registry.ReadValue(kUser, "software\\APP", "port"), RegistryValue::Text("443"));
  EXPECT_TRUE(registry.KeyExists(kUser, "sOfTwArE"));
  EXPECT_TRUE(registry.KeyExists(kUser, ""));
  EXPECT_FALSE(registry.KeyExists(kUser, "Software\\Other"));
  // One folder and one value: the second write found the first spelling.
  EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1);
  EXPECT_EQ(ParseSettingsFile(ReadWholeFile(user / "Software/App/.values")).size(), 1u);
}

// Reads of missing keys in either root leave even the root folders uncreated. After a write has
// made Software, a read of a deeper missing key still creates none of its folders.
TEST_F(FileRegistryTest, ReadingNeverCreatesAnything) {
  EXPECT_FALSE(registry.KeyExists(kUser, "Software\\Pellium"));
  EXPECT_EQ(registry.ReadValue(kUser, "Software\\Pellium\\driveserver", "DPI"), std::nullopt);
  EXPECT_EQ(registry.ReadInteger(kMachine, "SYSTEM\\CurrentControlSet\\Services\\ds", "UDPPort"),
            std::nullopt);
  EXPECT_FALSE(fs::exists(user));
  EXPECT_FALSE(fs::exists(machine));

  ASSERT_TRUE(registry.WriteValue(kUser, "Software", "x", RegistryValue::Integer(1)).ok());
  EXPECT_EQ(registry.ReadValue(kUser, "Software\\Pellium\\driveserver", "DPI"), std::nullopt);
  EXPECT_FALSE(fs::exists(user / "Software/Pellium"));
}

// The expected file text pins the format: a header line, then one line per value with type, name
// and value separated by tabs. User-root files get mode 0600 and folders 0700, while the
// machine-root file has its group and other bits set by the umask.
TEST_F(FileRegistryTest, WritesAreWholeFilesWithPrivateModesBelowTheUsersRoot) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\driveserver";
  ASSERT_TRUE(registry.WriteValue(kMachine, key, "UDPPort", RegistryValue::Integer(4443)).ok());
  ASSERT_TRUE(registry.WriteValue(kUser, "Software", "Email", RegistryValue::Text("a@b")).ok());
  EXPECT_EQ(registry.ReadInteger(kMachine, key, "UDPPort"), 4443);
  const fs::path folder = machine / "SYSTEM/CurrentControlSet/Services/driveserver";
  EXPECT_EQ(ReadWholeFile(folder / ".values"), "# ds-settings 1\ninteger\tUDPPort\t4443\n");
  EXPECT_FALSE(fs::exists(folder / ".values.new"));  // renamed over the old file
  struct stat info {};
  ASSERT_EQ(::stat((user / "Software/.values").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((user / "Software").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / ".values").c_str(), &info), 0);
  // umask(022) sets the process mask and returns the old one, so the expected bits are 0044 minus
  // whatever the old mask removed. With an old mask of 022 this gives 0044; with 077 it gives 0.
  EXPECT_EQ(info.st_mode & 0077, 0044u & ~static_cast<unsigned>(::umask(022)));
}

// A key segment must be a plain name. "..", the reserved ".values" name, a forward slash and a
// leading backslash are refused for writes and reads alike, and nothing appears beside the roots.
TEST_F(FileRegistryTest, KeysCannotLeaveTheRootOrFollowLinks) {
  for (const char* key : {"..", "Software\\..\\..\\outside", "Software\\.values", "a/b", "\\abs"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(registry.WriteValue(kUser, key, "x", RegistryValue::Integer(1)).ok());
    EXPECT_EQ(registry.ReadValue(kUser, key, "x"), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "outside"));

  // A link inside the root that points out of it is neither read through nor written through.
  const fs::path outside = temp.path() / "elsewhere";
  WriteFile(outside / ".values", "# ds-settings 1\ninteger\tx\t5\n");
  fs::create_directories(user);
  // The directory link inside the user root points at a real key folder outside. KeyExists,
  // ReadValue and WriteValue all refuse it, and the outside file keeps its text.
  fs::create_directory_symlink(outside, user / "Linked");
  EXPECT_FALSE(registry.KeyExists(kUser, "Linked"));
  EXPECT_EQ(registry.ReadValue(kUser, "Linked", "x"), std::nullopt);
  EXPECT_FALSE(registry.WriteValue(kUser, "Linked", "x", RegistryValue::Integer(6)).ok());
  EXPECT_EQ(ReadWholeFile(outside / ".values"), "# ds-settings 1\ninteger\tx\t5\n");

  // The values file itself as a link is not followed either.
  fs::create_directories(user / "Key");
  fs::create_symlink(outside / ".values", user / "Key/.values");
  EXPECT_EQ(registry.ReadValue(kUser, "Key", "x"), std::nullopt);
}

// Damage to the whole file also loses "good": an empty file, a missing or unknown header, garbage,
// or a size over kMaxSettingsFileSize. A bad line after a valid header costs only that line. The
// bad lines include integers that are not plain signed 32-bit decimals (2147483648 is one past
// INT32_MAX), "+2" or empty, incomplete or unknown escapes, raw control bytes, odd or non-hex
// binary digits, and lines without exactly three tab-separated fields.
TEST_F(FileRegistryTest, DamagedFilesReadAsNoValue) {
  const std::string header = "# ds-settings 1\n";
  const std::string good = "integer\tgood\t1\n";
  struct Case {
    const char* what;
    std::string text;
    bool good_survives;  // the valid line beside the damaged one still reads
  };
  const Case cases[] = {
      {"empty file", "", false},
      {"no header", good + "integer\tx\t2\n", false},
      {"other version", "# ds-settings 2\n" + good + "integer\tx\t2\n", false},
      {"binary garbage", "\x00\xff\x13\x37\n\n"s, false},
      {"cut before the LF", header + good + "integer\tx\t2", true},
      {"integer not a number", header + good + "integer\tx\t12x\n", true},
      {"integer out of range", header + good + "integer\tx\t2147483648\n", true},
      {"integer empty", header + good + "integer\tx\t\n", true},
      {"integer plus sign", header + good + "integer\tx\t+2\n", true},
      {"bad escape", header + good + "text\tx\tab\\q\n", true},
      {"escape at the end", header + good + "text\tx\tab\\\n", true},
      {"short hex escape", header + good + "text\tx\t\\x4\n", true},
      {"raw control byte",
       header + good +
           "text\tx\ta\x01"
           "b\n",
       true},
      {"odd hex digits", header + good + "binary\tx\t0a0\n", true},
      {"hex not hex", header + good + "binary\tx\t0g\n", true},
      {"unknown type", header + good + "qword\tx\t1\n", true},
      {"missing field", header + good + "integer\tx\n", true},
      {"extra field", header + good + "integer\tx\t1\t2\n", true},
      {"bad name escape", header + good + "integer\tx\\z\t1\n", true},
      {"too large", header + good + std::string(kMaxSettingsFileSize, '#') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = user / "Damaged";
    // Removing the folder clears the previous row's file, so each row reads only its own text.
    fs::remove_all(folder);
    WriteFile(folder / ".values", c.text);
    EXPECT_EQ(registry.ReadValue(kUser, "Damaged", "x"), std::nullopt);
    EXPECT_EQ(registry.ReadInteger(kUser, "Damaged", "good"),
              c.good_survives ? std::optional<int32_t>(1) : std::nullopt);
  }
  // A folder where the file should be, and a file where a key folder should be.
  fs::create_directories(user / "Odd/.values");
  EXPECT_EQ(registry.ReadValue(kUser, "Odd", "x"), std::nullopt);
  WriteFile(user / "Plain", "not a folder");
  EXPECT_FALSE(registry.KeyExists(kUser, "Plain"));
  EXPECT_FALSE(registry.WriteValue(kUser, "Plain", "x", RegistryValue::Integer(1)).ok());
}

// The valid line survives the rewrite of a damaged file. A value that would push the file past
// kMaxSettingsFileSize is refused, and the file keeps what it had before.
TEST_F(FileRegistryTest, AWriteOverADamagedFileKeepsTheValidValuesAndAnOversizedOneIsRefused) {
  WriteFile(user / "K/.values", "# ds-settings 1\ninteger\tkeep\t3\ngarbage\n");
  ASSERT_TRUE(registry.WriteValue(kUser, "K", "new", RegistryValue::Integer(4)).ok());
  EXPECT_EQ(registry.ReadInteger(kUser, "K", "keep"), 3);
  EXPECT_EQ(registry.ReadInteger(kUser, "K", "new"), 4);

  const std::string huge(kMaxSettingsFileSize, 'x');
  const Status refused = registry.WriteValue(kUser, "K", "huge", RegistryValue::Text(huge));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(registry.ReadInteger(kUser, "K", "keep"), 3);  // the file was left as it was
}

// A writer that waited its longest for the key's lock is refused as busy and says so; what
// matters is that no value a writer was told it wrote goes missing. How long the others hold
// the lock depends on the machine's load, so a busy writer tries again.
TEST_F(FileRegistryTest, ConcurrentWritersToOneKeyLoseNothing) {
  // 4 writers times 25 values gives 100 distinct names under one key. Each thread has its own
  // FileRegistry, so the writers share only the files on disk.
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      FileRegistry own{user.string(), machine.string()};
      for (int i = 0; i < kValuesEach; ++i) {
        const std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
        Status written;
        // Only kErrorBusy is retried; any other failure ends the loop and fails the expectation
        // below.
        do {
          written = own.WriteValue(kUser, "Shared\\Key", name, RegistryValue::Integer(i));
        } while (written.code() == kErrorBusy);
        EXPECT_TRUE(written.ok()) << written.message();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // After all the joins, the fixture's registry must read all 100 values. A writer that rewrote
  // the whole file from a stale copy would have dropped some of them.
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      const std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
      EXPECT_EQ(registry.ReadInteger(kUser, "Shared\\Key", name), i) << name;
    }
  }
}

// The rows expect the user root to come first from kConfigRootUserVariable, then from
// XDG_CONFIG_HOME plus a fixed folder name, then from HOME plus .config and that folder. Relative
// values are skipped, as the third row shows. The machine root is a fixed folder under /etc unless
// its variable is set.
TEST(FileRegistry, RootsComeFromTheEnvironment) {
  struct Case {
    const char* user_variable;
    const char* xdg;
    const char* home;
    std::string user_root;
  };
  const Case cases[] = {
      {"/tmp/u", "/tmp/x", "/tmp/h", "/tmp/u"},
      {nullptr, "/tmp/x", "/tmp/h", "/tmp/x/pellium"},
      {"relative", "also/relative", "/tmp/h", "/tmp/h/.config/pellium"},
      {nullptr, nullptr, "/tmp/h", "/tmp/h/.config/pellium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_root);
    ScopedEnv user_variable(kConfigRootUserVariable, c.user_variable);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(FileRegistry().RootFolder(kUser), c.user_root);
  }
  {
    ScopedEnv machine_variable(kConfigRootMachineVariable, nullptr);
    EXPECT_EQ(FileRegistry().RootFolder(kMachine), "/etc/pellium");
  }
  ScopedEnv machine_variable(kConfigRootMachineVariable, "/tmp/m");
  EXPECT_EQ(DefaultRegistry().KeyExists(kMachine, "NoSuchKey"), false);
  EXPECT_EQ(FileRegistry().RootFolder(kMachine), "/tmp/m");
}

// Format escapes backslash and tab in names and text, writes binary as lower-case hex and writes
// the empty name as an empty field; parsing that text returns the same entries. Hand-edited text
// may use CR LF, comment and blank lines, and upper-case hex. A name repeated without regard to
// case takes the later line's spelling and value.
TEST(SettingsFile, FormatsAndParsesBackTheSameEntries) {
  const std::vector<SettingsEntry> entries = {
      {"a", RegistryValue::Integer(-7)},
      {"B\\c", RegistryValue::Text("x\ty\\n")},
      {"", RegistryValue::Binary({0xDE, 0xAD})},
  };
  const std::string text = FormatSettingsFile(entries);
  EXPECT_EQ(text, "# ds-settings 1\ninteger\ta\t-7\ntext\tB\\\\c\tx\\ty\\\\n\nbinary\t\tdead\n");
  EXPECT_EQ(ParseSettingsFile(text), entries);
  // Hand-edited files: CR LF after the header, upper-case hex, comments, repeated names.
  EXPECT_EQ(ParseSettingsFile("# ds-settings 1\r\n# note\n\nbinary\tb\tDEAD\n"
                              "integer\tA\t1\ninteger\ta\t2\n"),
            (std::vector<SettingsEntry>{{"b", RegistryValue::Binary({0xDE, 0xAD})},
                                        {"a", RegistryValue::Integer(2)}}));
}

// This fills the file close to kMaxSettingsFileSize with distinct names, then repeats Name0 in
// upper case. The 64-byte margin leaves room for the final line under the limit.
TEST(SettingsFile, FileOfTheLargestSizeWithManyNamesParsesWhole) {
  // Close to 90000 values: a parser that searched its entries per line took minutes here.
  std::string text = "# ds-settings 1\n";
  int32_t count = 0;
  while (text.size() < kMaxSettingsFileSize - 64) {
    text += fmt::format("integer\tName{}\t{}\n", count, count);
    ++count;
  }
  text += "integer\tNAME0\t-1\n";  // a repeated name, ignoring case: the last one holds
  const std::vector<SettingsEntry> entries = ParseSettingsFile(text);
  // There are count entries, not count + 1, because NAME0 merges into Name0. The merged entry
  // keeps Name0's first position but takes the later spelling and value.
  ASSERT_EQ(entries.size(), static_cast<size_t>(count));
  EXPECT_EQ(entries[0], (SettingsEntry{"NAME0", RegistryValue::Integer(-1)}));
  EXPECT_EQ(entries.back(),
            (SettingsEntry{fmt::format("Name{}", count - 1), RegistryValue::Integer(count - 1)}));
}

}  // namespace
}  // namespace ds
