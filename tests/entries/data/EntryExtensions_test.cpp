#include "entries/data/EntryExtensions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/text/Collation.h"

namespace ds {
namespace {

class TArchiveDriver : public TFileDriverBase {
 public:
  static std::vector<std::string> GetValidExtensions() { return {"ZIP", "Jar"}; }
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TArchiveDriver>(
        "Test.TArchiveDriver", "TArchiveDriver", &TFileDriverBase::StaticClass());
    return info;
  }
};
class TJarDriver : public TArchiveDriver {
 public:
  static std::vector<std::string> GetValidExtensions() { return {"jar"}; }
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TJarDriver>(
        "Test.TJarDriver", "TJarDriver", &TArchiveDriver::StaticClass());
    return info;
  }
};

std::vector<std::string> Texts(const TExtensionList& list) {
  std::vector<std::string> texts;
  for (const TEntryExtension* e : list.Extensions()) texts.push_back(e->Text());
  return texts;
}

TEST(TExtensionList, StartsWithTheTwoDotExtensions) {
  TExtensionList list;
  EXPECT_EQ(Texts(list), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(list.Add(".")->ExtensionStr(), "..");
  EXPECT_EQ(list.Add(".."), list.Extensions()[1]);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Add(""), nullptr);
  TEntryExtension* found = list.Extensions()[0];
  EXPECT_FALSE(list.Find("", found));
  EXPECT_EQ(found, nullptr);
}

TEST(TExtensionList, AddDropsOneLeadingFullStop) {
  TExtensionList list;
  TEntryExtension* txt = list.Add(".txt");
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(txt->Text(), "txt");
  EXPECT_EQ(txt->ExtensionStr(), ".txt");
  EXPECT_EQ(list.Add("txt"), txt);
  EXPECT_EQ(list.Add("..txt")->Text(), ".txt");
  EXPECT_EQ(list.Count(), 4);
}

TEST(TExtensionList, CaseVariantsAreNeighboursAndKnowTheirFirst) {
  TExtensionList list;
  TEntryExtension* upper = list.Add(".TXT");
  TEntryExtension* lower = list.Add("txt");
  TEntryExtension* mixed = list.Add("Txt");
  list.Add("tz");
  list.Add("TY");
  ASSERT_NE(upper, lower);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{".", "..", "txt", "Txt", "TXT", "TY", "tz"}));
  EXPECT_EQ(lower->ExtFirst(), nullptr);
  EXPECT_EQ(upper->ExtFirst(), lower);
  EXPECT_EQ(mixed->ExtFirst(), lower);
  EXPECT_EQ(upper->ExtOrderCaseInsensitive(), lower->ExtOrder());

  // Drivers are those of the first variant.
  lower->AddDriverClass(&TArchiveDriver::StaticClass());
  EXPECT_EQ(upper->FileDriverClasses(),
            std::vector<TFileDriverClass>{&TArchiveDriver::StaticClass()});
  EXPECT_TRUE(upper->OwnFileDriverClasses().empty());
  EXPECT_EQ(upper->DefaultFileDriverClass(), &TArchiveDriver::StaticClass());

  TEntryExtension* found = nullptr;
  EXPECT_TRUE(list.Find("TXT", found));
  EXPECT_EQ(found, upper);
  EXPECT_FALSE(list.Find("tXt", found));  // not there: the next one in set order
  EXPECT_EQ(found, mixed);
  // Past the last extension: nothing is next, and nothing is answered.
  for (const char* past : {"tza", "zzz"}) {
    found = upper;
    EXPECT_FALSE(list.Find(past, found)) << past;
    EXPECT_EQ(found, nullptr) << past;
  }
}

TEST(TExtensionList, SortNumbersJumpWhereTheSecondCharacterChanges) {
  TExtensionList list;
  for (const char* text : {"ab", "ac", "bb", "aa"}) list.Add(text);
  std::vector<int32_t> orders;
  for (const TEntryExtension* e : list.Extensions()) orders.push_back(e->ExtOrder());
  // ".", "..", "aa", "ab", "ac", "bb"
  EXPECT_EQ(orders, (std::vector<int32_t>{1, 1000, 2000, 3000, 4000, 5000}));

  // Any order of insertions: the numbers rise in set order, and entries with different second
  // characters lie in different thousands.
  std::mt19937 random(5);
  const std::string letters = "aAbBcC._1";
  for (int round = 0; round < 20; ++round) {
    TExtensionList set;
    for (int i = 0; i < 200; ++i) {
      std::string text;
      for (int n = 1 + int(random() % 3); n > 0; --n) text += letters[random() % letters.size()];
      set.Add(text);
    }
    const std::vector<TEntryExtension*> all = set.Extensions();
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_GT(all[i]->ExtOrder(), all[i - 1]->ExtOrder()) << all[i]->Text();
      ASSERT_LT(CompareTextCaseVariants(all[i - 1]->Text(), all[i]->Text()), 0);
      auto key = [](const std::string& t) {
        char c = t.size() > 1 ? t[1] : '\0';
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
      };
      // A one-character text (key 0) continues its predecessor's thousand.
      if (key(all[i]->Text()) != key(all[i - 1]->Text()) && key(all[i]->Text()) != '\0') {
        ASSERT_GT(all[i]->ExtOrder() / 1000, all[i - 1]->ExtOrder() / 1000) << all[i]->Text();
      }
      const bool same_group = SameTextIgnoreCase(all[i]->Text(), all[i - 1]->Text());
      TEntryExtension* first = all[i - 1]->ExtFirst() ? all[i - 1]->ExtFirst() : all[i - 1];
      ASSERT_EQ(all[i]->ExtFirst(), same_group ? first : nullptr) << all[i]->Text();
    }
  }
}

TEST(TExtensionList, DriversAndTheDefaultDriver) {
  TExtensionList list;
  list.AddFileDriver(&TArchiveDriver::StaticClass());
  list.AddFileDriver(&TJarDriver::StaticClass());
  TEntryExtension* zip = nullptr;
  TEntryExtension* jar = nullptr;
  ASSERT_TRUE(list.Find("zip", zip));
  ASSERT_TRUE(list.Find("jar", jar));
  EXPECT_FALSE(list.Find("ZIP", zip));
  EXPECT_EQ(jar->FileDriverClasses(), (std::vector<TFileDriverClass>{&TArchiveDriver::StaticClass(),
                                                                     &TJarDriver::StaticClass()}));
  // The first driver whose parent is the first driver class.
  EXPECT_EQ(jar->DefaultFileDriverClass(), &TJarDriver::StaticClass());
  ASSERT_TRUE(list.Find("zip", zip));
  EXPECT_EQ(zip->DefaultFileDriverClass(), &TArchiveDriver::StaticClass());
  EXPECT_EQ(list.Add("none")->DefaultFileDriverClass(), nullptr);

  const auto path = std::filesystem::path(::testing::TempDir()) / "extensions_dump.txt";
  list.SaveToFile(path.string());
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_EQ(text.str(),
            "..          1         \r\n"  // the extension "." shows as ".."
            "...         1000      \r\n"
            ".jar        2000       TArchiveDriver TJarDriver\r\n"
            ".none       3000      \r\n"
            ".zip        4000       TArchiveDriver\r\n");
}

TEST(TExtensionList, SharedBetweenThreads) {
  TExtensionList list;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&list, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 400; ++i) {
        TEntryExtension* e = list.Add("e" + std::to_string(random() % 50));
        e->AddDriverClass(&TArchiveDriver::StaticClass());
        (void)e->FileDriverClasses();
        (void)e->ExtOrderCaseInsensitive();
      }
    });
  }
  threads.clear();
  EXPECT_LE(list.Count(), 52);
}

TEST(EntryNameSortHash, FirstFourBytesUpperCasedAscii) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  for (const Case c : {Case{"report.PDF", 0x5245504F}, Case{"", 0}, Case{"ab", 0x41420000},
                       Case{"\xC3\xA4x", 0xC3A45800}, Case{"a_b{", 0x415F427B},
                       Case{"\xC3\xA4\xC3\xA4", 0xC3A4C3A4}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryNameSortHash(c.name), c.hash);
    EXPECT_EQ(EntryNameSortHashUTF8(c.name), c.hash);
  }
}

}  // namespace
}  // namespace ds
