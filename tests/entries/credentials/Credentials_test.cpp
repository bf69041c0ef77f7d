/*
 * Tests the credential list's file format and its in-memory operations. Two test kinds are
 * registered with the class factory so that loading a file can rebuild them by class name: a
 * password-like kind whose text is masked, and a pin-code kind derived from it. The file tests
 * write and read real files in a temporary folder. Saving writes a header, a count and one
 * class-name line per credential. Loading builds credentials from the fourth line onward and
 * refuses unreadable paths without touching the list. The remaining tests cover building the list
 * from text lines, listing by exact class, locked enumeration and copying through Assign.
 */
#include "entries/credentials/Credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/StreamStrings.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;

// A kind that holds a secret, as a password credential would: the file line names the kind
// only, the shown text is masked, and the record (which never leaves the process) carries the
// secret.
class TTestPassword : public TCredential {
 public:
  // Holds the last value set or loaded. ToString masks it with one asterisk per byte, so "hunter2"
  // shows as seven asterisks.
  std::string secret;
  // Records every SetValue argument in order, so tests can see exactly what the list passed in,
  // untrimmed.
  std::vector<std::string> values_given;

  void SetValue(const std::string& in_str) override {
    values_given.push_back(in_str);
    secret = in_str;
  }
  std::string ToString() const override { return std::string(secret.size(), '*'); }
  // The record stream carries the secret, unlike the file line. Assign in the last test relies on
  // this.
  void SaveToStream(TStream& stm_data) override { WriteStringToStream(stm_data, secret, true); }
  void LoadFromStream(TStream& stm_data) override { secret = ReadUTF8StringFromStream(stm_data); }

  // A function-local static builds one descriptor per kind on first use. Its address is the kind's
  // identity, which the tests compare against &ClassType().
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TTestPassword>(
        "CredentialsTest.TTestPassword", "TTestPassword", &TCredential::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// Inherits masking and storage from the password kind but has its own descriptor, so GetList's
// exact-class matching treats it as a separate kind.
class TTestPinCode : public TTestPassword {
 public:
  // Its factory parent is TTestPassword, yet the last test shows FactoryBaseClass still resolves
  // to TCredential.
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TTestPinCode>(
        "CredentialsTest.TTestPinCode", "TTestPinCode", &TTestPassword::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// Registering both kinds during static initialisation lets LoadFromFile find them by the class
// name written on each line. Unregistered names are passed over.
const ClassRegistration kRegisterTestPassword(TTestPassword::StaticClass());
const ClassRegistration kRegisterTestPinCode(TTestPinCode::StaticClass());

// The exact bytes SaveToFile writes before the Count line. The loading cases show the loader does
// not check them.
const std::string kHeader = "\xEF\xBB\xBFTitle:Credemtial File v1.0\r\nVersion:1.0\r\n";

class CredentialFileTest : public ::testing::Test {
 protected:
  // Builds a path inside the fixture's temporary folder.
  std::string PathOf(const std::string& name) const { return (FTemp.path() / name).string(); }
  void WriteFile(const std::string& name, const std::string& text) const {
    // Binary mode keeps the \r\n line ends exactly as given, and the loader cases depend on that.
    std::ofstream(PathOf(name), std::ios::binary) << text;
  }

  testing::TempFolder FTemp;
};

TEST_F(CredentialFileTest, SavedFileHoldsTheHeaderAndOneLinePerCredential) {
  TCredentialList list;
  // Even an empty list writes the full header followed by a Count:0 line.
  list.SaveToFile(PathOf("empty.cred"));
  EXPECT_EQ(testing::ReadWholeFile(PathOf("empty.cred")), kHeader + "Count:0\r\n");

  // Base credentials carry no value, so each one adds just a line with its class name.
  list.Add(TCredential::Create(TCredential::StaticClass()));
  list.Add(TCredential::Create(TCredential::StaticClass()));
  list.SaveToFile(PathOf("two.cred"));
  EXPECT_EQ(testing::ReadWholeFile(PathOf("two.cred")),
            kHeader + "Count:2\r\nTCredential\r\nTCredential\r\n");
}

// The file keeps the kinds, never their secrets; only its owner may read it; an existing file
// is replaced whole.
TEST_F(CredentialFileTest, SecretsStayOutOfAnOwnerOnlyFile) {
  const std::string path = PathOf("case.cred");
  // The old file has extra content and group/others read bits. This checks that saving replaces
  // the content whole and narrows permissions to owner read/write.
  WriteFile("case.cred", "an older file\r\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  TCredentialList list;
  // Makes one TTestPassword per input line and hands it that line through SetValue.
  list.SetfromList({"hunter2", "correct horse"}, TTestPassword::StaticClass());
  list.SaveToFile(path);

  const std::string saved = testing::ReadWholeFile(path);
  EXPECT_EQ(saved, kHeader + "Count:2\r\nTTestPassword\r\nTTestPassword\r\n");
  // The secret text must not appear anywhere in the saved file.
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(FTemp.path())) {
    EXPECT_EQ(entry.path().filename(), "case.cred");  // no temporary file is left
  }

  std::vector<std::string> shown;
  list.GetList(shown, TTestPassword::StaticClass());
  // Masked display: 7 asterisks for "hunter2" and 13 for "correct horse".
  EXPECT_EQ(shown, (std::vector<std::string>{"*******", "*************"}));

  // Loading gives the kinds back without their secrets.
  TCredentialList loaded;
  loaded.LoadFromFile(path);
  ASSERT_EQ(loaded.Count(), 2);
  for (TCredential* credential : loaded) {
    // Compares descriptor identity, not names, so the loader must have rebuilt the exact
    // registered kind.
    ASSERT_EQ(&credential->ClassType(), &TTestPassword::StaticClass());
    // Empty because each file line held only the class name, with no value after it.
    EXPECT_EQ(static_cast<TTestPassword*>(credential)->secret, "");
  }
}

TEST_F(CredentialFileTest, AFailedSaveRaisesNamingTheFileOnly) {
  TCredentialList list;
  list.SetfromList({"hunter2"}, TTestPassword::StaticClass());
  const std::string path = PathOf("missing-folder/case.cred");
  try {
    list.SaveToFile(path);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The message must name the target path but no credential text.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
  // No partial file may appear at the target path.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CredentialFileTest, LoadingReadsTheLinesAfterTheHeaderAndNamesOnlyCredentialKinds) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> classes;
  };
  // Reading starts at the fourth line whatever the first three hold. Of the later lines, only
  // names of registered credential kinds become entries. Blank lines, unknown names and
  // non-credential classes are skipped, and a file of three lines yields nothing.
  const Case cases[] = {
      {"header only", kHeader + "Count:5\r\n", {}},
      {"two lines, no header check",
       "a\nb\nc\nTCredential\nTTestPinCode\n",
       {"TCredential", "TTestPinCode"}},
      {"unknown, blank and foreign class lines passed over",
       kHeader + "Count:1\r\nTNoSuchKind\r\n\r\nTMemoryStream\r\nTDataInfo\r\nTTestPassword\r\n",
       {"TTestPassword"}},
      {"fewer than four lines", "TCredential\r\nTCredential\r\nTCredential", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("in.cred", c.text);
    TCredentialList list;
    list.Add(TCredential::Create(TCredential::StaticClass()));  // replaced by the load
    list.LoadFromFile(PathOf("in.cred"));
    std::vector<std::string> classes;
    // ClassName gives the short name from the descriptor, e.g. "TTestPinCode" rather than
    // "CredentialsTest.TTestPinCode".
    for (TCredential* credential : list) classes.emplace_back(credential->ClassName());
    EXPECT_EQ(classes, c.classes);
  }

  // A value after the class name goes to SetValue.
  WriteFile("value.cred", kHeader + "Count:1\r\nTTestPassword:label:x\r\n");
  TCredentialList list;
  list.LoadFromFile(PathOf("value.cred"));
  ASSERT_EQ(list.Count(), 1);
  for (TCredential* credential : list) {
    // Everything after the first colon goes to SetValue whole, so a value that itself contains a
    // colon, here label:x, stays intact.
    EXPECT_EQ(static_cast<TTestPassword*>(credential)->values_given,
              std::vector<std::string>{"label:x"});
  }
}

// What cannot be read whole at once is refused with its reason, and the list stays as it
// was. A FIFO held open by a writer would hold a read until the writer closed it; a device
// would feed it without end.
TEST_F(CredentialFileTest, UnreadableFilesRaiseAndLeaveTheList) {
  // The header adds to the filler, so the file is already over kMaxCredentialFileBytes.
  WriteFile("huge.cred", kHeader + std::string(kMaxCredentialFileBytes, 'x'));
  fs::create_directory(PathOf("folder.cred"));
  // The FIFO is opened read-write and nonblocking. The open therefore returns at once, and a
  // writer holds the FIFO open during the load.
  ASSERT_EQ(::mkfifo(PathOf("fifo.cred").c_str(), 0600), 0);
  const int writer = ::open(PathOf("fifo.cred").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  // Each case checks only that its reason text appears somewhere in the message.
  const Case cases[] = {
      {PathOf("huge.cred"), "larger than"},        {PathOf("missing.cred"), "No such file"},
      {PathOf("fifo.cred"), "not a regular file"}, {PathOf("folder.cred"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TCredentialList list;
    list.Add(TCredential::Create(TCredential::StaticClass()));
    try {
      list.LoadFromFile(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // The single credential added before the load survives, so a refused load leaves the list as
    // it was.
    EXPECT_EQ(list.Count(), 1);
  }
  ::close(writer);
}

TEST(TCredentialList, SetfromListMakesOneCredentialPerLineWithText) {
  TCredentialList list;
  // Empty and whitespace-only lines make no credential. Any line with another character is passed
  // on untrimmed.
  list.SetfromList({"a", "", " ", "\t b \r", "b"}, TTestPassword::StaticClass());
  std::vector<std::string> values;
  for (TCredential* credential : list) {
    ASSERT_EQ(&credential->ClassType(), &TTestPassword::StaticClass());
    for (const std::string& v : static_cast<TTestPassword*>(credential)->values_given) {
      values.push_back(v);
    }
  }
  // Each credential is given its line untrimmed.
  EXPECT_EQ(values, (std::vector<std::string>{"a", "\t b \r", "b"}));

  // A non-credential class is ignored, and the three earlier entries remain.
  list.SetfromList({"x"}, TMemoryStream::StaticClass());  // no credential class
  EXPECT_EQ(list.Count(), 3);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TCredentialList, GetListTakesExactlyTheGivenClass) {
  TCredentialList list;
  // One base credential, two password credentials and one pin-code credential.
  list.SetfromList({"one"}, TCredential::StaticClass());
  list.SetfromList({"four", "fifty"}, TTestPassword::StaticClass());
  list.SetfromList({"123456"}, TTestPinCode::StaticClass());
  struct Case {
    const ClassInfo* kind;
    std::vector<std::string> shown;
  };
  // Each kind lists only its own members. Pin codes are not listed under their parent
  // TTestPassword, and the base credential shows as an empty string.
  for (const Case& c : {Case{&TCredential::StaticClass(), {""}},
                        Case{&TTestPassword::StaticClass(), {"****", "*****"}},
                        Case{&TTestPinCode::StaticClass(), {"******"}}}) {
    SCOPED_TRACE(c.kind->name);
    // GetList appends rather than replaces, so the sentinel first element must survive; it is
    // erased before comparing.
    std::vector<std::string> shown{"kept"};
    list.GetList(shown, *c.kind);
    shown.erase(shown.begin());
    EXPECT_EQ(shown, c.shown);
  }
}

// An enumeration holds the list's monitor for its whole life: no other thread can change the
// list meanwhile.
TEST(TCredentialList, EnumerationHoldsTheListForItsLife) {
  TCredentialList list;
  list.SetfromList({"a", "b"}, TTestPassword::StaticClass());
  // Calls try_lock from a fresh thread to test, without blocking, whether the monitor is free. Any
  // lock obtained is released at once.
  const auto other_thread_may_enter = [&list] {
    bool entered = false;
    std::thread([&] {
      entered = list.ObjectMonitor().try_lock();
      if (entered) list.ObjectMonitor().unlock();
    }).join();
    return entered;
  };
  {
    // The enumerator takes the monitor when created and keeps it until it is destroyed at the end
    // of this block.
    std::unique_ptr<TEnumerator<TCredential*>> walk = list.GetEnumerator();
    EXPECT_FALSE(other_thread_may_enter());
    ASSERT_TRUE(walk->MoveNext());
    ASSERT_TRUE(walk->MoveNext());
    EXPECT_FALSE(walk->MoveNext());
    // The enumerator must also support stepping backwards.
    auto* reversable = dynamic_cast<TReversableEnumerator<TCredential*>*>(walk.get());
    ASSERT_NE(reversable, nullptr);
    EXPECT_FALSE(reversable->MovePrevious());
  }
  EXPECT_TRUE(other_thread_may_enter());
}

TEST(TCredential, AssignCopiesThroughTheRecord) {
  auto source = TCredential::Create(TTestPassword::StaticClass());
  source->SetValue("s3cret");
  auto target = TCredential::Create(TTestPassword::StaticClass());
  // The file never carries the secret, so its arrival in the target shows Assign copies through
  // the record stream.
  target->Assign(source.get());
  EXPECT_EQ(static_cast<TTestPassword*>(target.get())->secret, "s3cret");

  TCredential base;
  // A base credential saves as its class name alone and displays as an empty string.
  EXPECT_EQ(base.ToSaveString(), "TCredential");
  EXPECT_EQ(base.ToString(), "");
  EXPECT_EQ(TCredential::StaticClass().FactoryBaseClass(), &TCredential::StaticClass());
  // FactoryBaseClass is TCredential both for the base itself and for a kind two levels below it.
  EXPECT_EQ(TTestPinCode::StaticClass().FactoryBaseClass(), &TCredential::StaticClass());
  // Every call returns the same single global list.
  EXPECT_EQ(&GlobalCredentialList(), &GlobalCredentialList());
}

}  // namespace
}  // namespace ds
