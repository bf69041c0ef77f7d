/*
 * Tests the persistent class factory: a factory built on one class of a hierarchy hands out 16-bit
 * ids to member classes, saves them as a name, id and version table, and reads such a table back
 * into a TClassIDList that maps stored ids to classes or to missing names. Two persistent
 * hierarchies sharing a plain name, a plain non-persistent hierarchy and a deprecated class give
 * the lookups something to tell apart. Helpers save tables, build them by hand with chosen bytes,
 * and reload them through version streams of a chosen format or through a plain memory stream.
 * Further tests cover name stripping, name lookup, string reading by format, descriptor flags, the
 * type registry and the one shared dynamic factory per hierarchy.
 */
#include "foundation/persistence/ClassFactory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"

namespace ds {
namespace {

// A small persistent hierarchy: TTestBase is its base, TTestChild and TSameName are members,
// TTestOld is a deprecated member replaced by TTestChild.
class TTestBase : public TPLFactoryObject {
 public:
  // Declaring FactoryBaseClass here makes TTestBase the root of a persistent hierarchy; the
  // class-function test expects its children's descriptors to report this same root.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  static const FactoryClassInfo& StaticClass() {
    // A function-local static is built once, on the first call, so every call returns the same
    // descriptor and the tests can compare descriptors by address.
    static const FactoryClassInfo info = MakeFactoryClassInfo<TTestBase>(
        "FactoryTest.TTestBase", "TTestBase", &TPLFactoryObject::StaticClass());
    return info;
  }
  // Returns the static descriptor so an object's dynamic class can be compared by address with
  // StaticClass().
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

class TTestChild : public TTestBase {
 public:
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TTestChild>(
        "FactoryTest.TTestChild", "TTestChild", &TTestBase::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// Shares its plain name with TOtherSameName in the other hierarchy, so plain-name lookups must
// stay within one hierarchy to tell them apart.
class TSameName : public TTestBase {
 public:
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TSameName>(
        "FactoryTest.TSameName", "TSameName", &TTestBase::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

class TTestOld : public TTestBase {
 public:
  // These statics mark the class as deprecated and name TTestChild as its replacement; the
  // descriptor reports them, while TTestChild keeps the defaults of false and null.
  static bool IsDeprecated() { return true; }
  static const ClassInfo* DeprecatedNewClass() { return &TTestChild::StaticClass(); }
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TTestOld>(
        "FactoryTest.TTestOld", "TTestOld", &TTestBase::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// Another persistent hierarchy, with a class whose plain name is also used in the first one.
class TOtherBase : public TPLFactoryObject {
 public:
  // A second root with its own FactoryBaseClass, so its classes get a different factory from
  // TTestBase's and count as outside that hierarchy.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  static const FactoryClassInfo& StaticClass() {
    static const FactoryClassInfo info = MakeFactoryClassInfo<TOtherBase>(
        "OtherTest.TOtherBase", "TOtherBase", &TPLFactoryObject::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

class TOtherSameName : public TOtherBase {
 public:
  static const FactoryClassInfo& StaticClass() {
    // The qualified name differs from TSameName's, but the plain name is the same.
    static const FactoryClassInfo info = MakeFactoryClassInfo<TOtherSameName>(
        "OtherTest.TSameName", "TSameName", &TOtherBase::StaticClass());
    return info;
  }
  const FactoryClassInfo& ClassType() const override { return StaticClass(); }
};

// A hierarchy of plain (not persistent) classes.
class TPlain : public TObject {
 public:
  static const ClassInfo& StaticClass() {
    // A plain ClassInfo rather than a factory descriptor: AsFactoryClass returns null for it, and
    // a persistent factory treats it as outside its hierarchy.
    static const ClassInfo info{"PlainTest.TPlain", "TPlain", &TObject::StaticClass(), nullptr};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

class TPlainChild : public TPlain {
 public:
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{"PlainTest.TPlainChild", "TPlainChild", &TPlain::StaticClass(),
                                nullptr};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// A factory class of its own, as the drive layer derives one.
class TTestFactory : public TPLClassFactory {
 public:
  using TPLClassFactory::TPLClassFactory;
  // Its own ClassType makes a saved table carry the factory name TTestFactory instead of
  // TPLClassFactory.
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{"FactoryTest.TTestFactory", "TTestFactory",
                                &TPLClassFactory::StaticClass(), nullptr};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// Registers every test descriptor, from both persistent hierarchies and the plain one, so the name
// lookups in the tests below can find them.
const ClassRegistration kRegistrations[] = {
    ClassRegistration(TTestBase::StaticClass()),  ClassRegistration(TTestChild::StaticClass()),
    ClassRegistration(TSameName::StaticClass()),  ClassRegistration(TTestOld::StaticClass()),
    ClassRegistration(TOtherBase::StaticClass()), ClassRegistration(TOtherSameName::StaticClass()),
    ClassRegistration(TPlain::StaticClass()),     ClassRegistration(TPlainChild::StaticClass()),
};

// Shorthands that return the shared descriptors; the tests compare them by address.
const ClassInfo& Base() { return TTestBase::StaticClass(); }
const ClassInfo& Child() { return TTestChild::StaticClass(); }
const ClassInfo& Other() { return TOtherBase::StaticClass(); }

// Saves the factory's table through a version stream of the given format and returns the bytes
// written.
std::vector<uint8_t> TableOf(const TPLClassFactory& factory, uint32_t version) {
  TPLVersionStream s(version);
  factory.SaveToStream(s);
  return s.Bytes();
}

// Reads table bytes through a version stream of the given version (or a plain memory stream).
void Load(const TPLClassFactory& factory, const std::vector<uint8_t>& bytes,
          std::optional<uint32_t> version, TClassIDList& list) {
  if (version) {
    TPLVersionStream s(*version);
    // The stream is filled and then rewound to 0 so reading starts at the table's first byte
    // rather than at the end of what was written.
    s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
    factory.LoadListFromStream(s, list);
  } else {
    TMemoryStream s(bytes);
    factory.LoadListFromStream(s, list);
  }
}

// Builds a class table by hand: (qualified name, id, version) per entry.
struct Entry {
  std::string name;
  uint16_t id;
  // Defaults to 1, the version the factory itself writes for persistent classes in
  // WritesTheClassTableLayout.
  uint32_t version = 1;
};
// Mirrors the saved layout: the factory name as a length-prefixed string written with the UTF-8
// flag, a 16-bit count, then per entry the name, a 16-bit id and a 32-bit version; the counts and
// offsets can then be set freely.
std::vector<uint8_t> Table(const std::string& factory_name, const std::vector<Entry>& entries) {
  TMemoryStream s;
  WriteStringToStream(s, factory_name, true);
  s.WriteValue<uint16_t>(static_cast<uint16_t>(entries.size()));
  for (const Entry& e : entries) {
    WriteStringToStream(s, e.name, true);
    s.WriteValue<uint16_t>(e.id);
    s.WriteValue<uint32_t>(e.version);
  }
  return s.Bytes();
}

// Renders a lookup as found plus qualified and plain name, or missing plus the name Find returned;
// Find fills the name even when it fails, so a stored but unknown class shows its stored name and
// an id absent from the table shows an empty one.
std::string Describe(const TClassIDList& list, uint64_t id) {
  const ClassInfo* found = nullptr;
  std::string name;
  const bool ok = list.Find(id, found, name);
  return ok ? "found " + std::string(found->qualified_name) + " " + name : "missing " + name;
}

TEST(TPLClassFactory, RegistersClassesOfItsHierarchyOnce) {
  // The base class takes id 1 on construction, so the first class registered gets 2.
  TPLClassFactory factory(Base(), false);
  EXPECT_EQ(factory.RegisterClass(&Child()), 2);
  struct Case {
    const ClassInfo* a_class;
    uint16_t expected;
  };
  // A repeat, the base itself, classes of another hierarchy, the plain class and null all return 0
  // and add nothing; TSameName is new and in the hierarchy, so it gets the next id, 3.
  for (const Case c :
       {Case{&Child(), 0}, Case{&Base(), 0}, Case{&Other(), 0}, Case{&TPlain::StaticClass(), 0},
        Case{nullptr, 0}, Case{&TSameName::StaticClass(), 3}}) {
    SCOPED_TRACE(c.a_class ? c.a_class->qualified_name : "null");
    EXPECT_EQ(factory.RegisterClass(c.a_class), c.expected);
  }
  // The enumerator lists the classes in the order their ids were given: base, child, then
  // TSameName.
  const auto classes = factory.GetEnumerator();
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0], &Base());
  EXPECT_EQ(classes[1], &Child());
  EXPECT_EQ(classes[2], &TSameName::StaticClass());
  EXPECT_EQ(factory.ClassId(&Base()), 1);
  EXPECT_EQ(factory.ClassId(&TSameName::StaticClass()), 3);
}

TEST(TPLClassFactory, ClassIdRegistersOnDemandOnlyWhenDynamic) {
  // The second constructor argument chooses a dynamic factory, which registers classes on demand
  // when ClassId is asked.
  TPLClassFactory fixed(Base(), false);
  TPLClassFactory dynamic(Base(), true);
  // A fixed factory answers 0 for an unregistered class, and its count stays at 1, the base alone.
  EXPECT_EQ(fixed.ClassId(&Child()), 0);
  EXPECT_EQ(fixed.ClassId(nullptr), 0);
  EXPECT_EQ(fixed.Count(), 1);
  // Ids run on from the base: TTestChild gets 2, TOtherBase 3, and asking again for TTestChild
  // returns its existing 2.
  EXPECT_EQ(dynamic.ClassId(&Child()), 2);
  EXPECT_EQ(dynamic.ClassId(&Other()), 3);  // even outside the hierarchy
  EXPECT_EQ(dynamic.ClassId(&Child()), 2);
  EXPECT_EQ(dynamic.ClassId(nullptr), 0);
  EXPECT_EQ(dynamic.Count(), 3);
}

TEST(TPLClassFactory, WritesTheClassTableLayout) {
  TPLClassFactory factory(Base(), false);
  factory.RegisterClass(&Child());
  const std::vector<uint8_t> bytes = TableOf(factory, kCurrentFrameworkVersion);
  ByteReader r(bytes);
  size_t at = 0;
  // Reads a string as a little-endian 32-bit length followed by that many bytes and moves at past
  // both.
  const auto text = [&] {
    const auto n = static_cast<size_t>(r.LEI32(at));
    const std::string_view t = r.Text(at + 4, n);
    at += 4 + n;
    return std::string(t);
  };
  // The table opens with the factory's class name and then the 16-bit entry count, here 2.
  EXPECT_EQ(text(), "TPLClassFactory");
  EXPECT_EQ(r.LE16(at), 2);
  at += 2;
  // Entries in qualified-name order, each with its id and version 1.
  for (const auto& [name, id] : {std::pair<const char*, uint16_t>{"FactoryTest.TTestBase", 1},
                                 std::pair<const char*, uint16_t>{"FactoryTest.TTestChild", 2}}) {
    EXPECT_EQ(text(), name);
    EXPECT_EQ(r.LE16(at), id);
    EXPECT_EQ(r.LE32(at + 2), 1u);
    // Each entry's id and version take 2 and 4 bytes after its name.
    at += 6;
  }
  EXPECT_TRUE(r.ok());
  // at ends on the table's last byte, so nothing trails the entries.
  EXPECT_EQ(at, bytes.size());

  TTestFactory derived(Base(), false);
  const std::vector<uint8_t> derived_bytes = TableOf(derived, kCurrentFrameworkVersion);
  ByteReader d(derived_bytes);
  // A derived factory writes its own class name in the same place.
  EXPECT_EQ(d.Text(4, static_cast<size_t>(d.LEI32(0))), "TTestFactory");
}

TEST(TPLClassFactory, PlainHierarchiesStoreVersionZero) {
  TPLClassFactory factory(TPlain::StaticClass(), false);
  factory.RegisterClass(&TPlainChild::StaticClass());
  TPLVersionStream s(kCurrentFrameworkVersion);
  factory.SaveToStream(s);
  const std::vector<uint8_t> bytes = s.Bytes();
  // Worked size: 4 + 15 for the factory name, 2 for the count, per entry 4 for the name length
  // plus 2 for the id and 4 for the version, then the names of 16 and 21 bytes, 78 bytes in all.
  EXPECT_EQ(bytes.size(), 4 + 15 + 2 + 2 * (4 + 6) + strlen("PlainTest.TPlain") +
                              strlen("PlainTest.TPlainChild"));
  // The last 4 bytes are the second entry's version, which is 0 for a plain hierarchy.
  EXPECT_EQ(ByteReader(bytes).LE32(bytes.size() - 4), 0u);
  // Without versions, a strict table never asks for one.
  TClassIDList list;
  Load(factory, bytes, kCurrentFrameworkVersion, list);
  // Reading back at the current format still resolves id 2, so a stored version of 0 in a plain
  // hierarchy raises no version error, unlike the persistent case in CorruptedTables.
  EXPECT_EQ(Describe(list, 2), "found PlainTest.TPlainChild TPlainChild");
}

TEST(TPLClassFactory, TableReadsBackByNameAndId) {
  TPLClassFactory writer(Base(), false);
  writer.RegisterClass(&Child());
  // A reader that registered its classes in another order still maps the stored ids.
  TPLClassFactory reader(Base(), false);
  // The reader gives TSameName id 2 and TTestChild id 3 of its own, yet the loaded list follows
  // the stored ids.
  reader.RegisterClass(&TSameName::StaticClass());
  reader.RegisterClass(&Child());
  TClassIDList list;
  Load(reader, TableOf(writer, kCurrentFrameworkVersion), kCurrentFrameworkVersion, list);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.MissingCount(), 0u);
  EXPECT_EQ(Describe(list, 1), "found FactoryTest.TTestBase TTestBase");
  EXPECT_EQ(Describe(list, 2), "found FactoryTest.TTestChild TTestChild");
  // Id 3 is not in the stored table, so Find fails with an empty name.
  EXPECT_EQ(Describe(list, 3), "missing ");
}

TEST(TPLClassFactory, DynamicFactoryFindsClassesByName) {
  // Only the base is registered in either factory: the fixed one reports every stored class as
  // missing, while the dynamic one resolves names within its hierarchy.
  TPLClassFactory dynamic(Base(), true);
  TPLClassFactory fixed(Base(), false);
  const std::vector<uint8_t> bytes = Table("TPLClassFactory", {
                                                                  {"FactoryTest.TTestChild", 2},
                                                                  {"OldModule.ttestCHILD", 3},
                                                                  {"OtherTest.TSameName", 4},
                                                                  {"OtherTest.TOtherBase", 5},
                                                                  {"PlainTest.TPlain", 6},
                                                                  {"Gone.TVanished", 7},
                                                                  {"", 8},
                                                              });
  struct Case {
    uint64_t id;
    const char* dynamic_result;
    const char* fixed_result;
  };
  // Id 3 matches TTestChild by plain name without regard to case, despite another unit name; ids 5
  // and 6 name classes outside the hierarchy and stay missing under both factories; the empty name
  // gives an empty missing name.
  const Case cases[] = {
      {2, "found FactoryTest.TTestChild TTestChild", "missing FactoryTest.TTestChild"},
      {3, "found FactoryTest.TTestChild TTestChild", "missing OldModule.ttestCHILD"},
      // The exact name belongs to another hierarchy: the plain name finds this one's class.
      {4, "found FactoryTest.TSameName TSameName", "missing OtherTest.TSameName"},
      {5, "missing OtherTest.TOtherBase", "missing OtherTest.TOtherBase"},
      {6, "missing PlainTest.TPlain", "missing PlainTest.TPlain"},
      {7, "missing Gone.TVanished", "missing Gone.TVanished"},
      {8, "missing ", "missing "},
  };
  TClassIDList from_dynamic;
  TClassIDList from_fixed;
  Load(dynamic, bytes, kCurrentFrameworkVersion, from_dynamic);
  Load(fixed, bytes, kCurrentFrameworkVersion, from_fixed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Describe(from_dynamic, c.id), c.dynamic_result);
    EXPECT_EQ(Describe(from_fixed, c.id), c.fixed_result);
  }
}

TEST(TPLClassFactory, NeverHandsOutAClassOfAnotherHierarchy) {
  // A dynamic factory gives ids to any class it is asked about; a stored table naming such a
  // class still lists it as missing rather than as a member of the hierarchy.
  TPLClassFactory dynamic(Base(), true);
  // Asking a dynamic factory registers even these outside classes, with ids 2 and 3 after the
  // base's 1.
  ASSERT_EQ(dynamic.ClassId(&Other()), 2);
  ASSERT_EQ(dynamic.ClassId(&TPlain::StaticClass()), 3);
  TClassIDList list;
  // The table is saved and read back through the same factory, yet the ids it just handed out come
  // back missing.
  Load(dynamic, TableOf(dynamic, kCurrentFrameworkVersion), kCurrentFrameworkVersion, list);
  EXPECT_EQ(Describe(list, 1), "found FactoryTest.TTestBase TTestBase");
  EXPECT_EQ(Describe(list, 2), "missing OtherTest.TOtherBase");
  EXPECT_EQ(Describe(list, 3), "missing PlainTest.TPlain");
}

// Saved tables are outside input: each corruption gives the specified exception or result,
// never a crash or an allocation the stream cannot back.
TEST(TPLClassFactory, CorruptedTables) {
  TPLClassFactory writer(Base(), false);
  writer.RegisterClass(&Child());
  const std::vector<uint8_t> good = TableOf(writer, kCurrentFrameworkVersion);
  // Offsets into good: the count follows the 4-byte length and 15 bytes of TPLClassFactory, at 19;
  // the first id follows the count, the first name's 4-byte length and its 21 bytes, at 46.
  const size_t count_at = 4 + strlen("TPLClassFactory");
  const size_t first_id_at = count_at + 2 + 4 + strlen("FactoryTest.TTestBase");
  // poke16 and poke32 copy good and overwrite one little-endian value at an offset; cut keeps only
  // a prefix.
  const auto poke16 = [&](size_t at, uint16_t v) {
    std::vector<uint8_t> b = good;
    PutLE16(&b[at], v);
    return b;
  };
  const auto poke32 = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = good;
    PutLE32(&b[at], v);
    return b;
  };
  const auto cut = [&](size_t size) {
    return std::vector<uint8_t>(good.begin(), good.begin() + size);
  };

  // The two messages expected from the factory: kInvalid for malformed table data, and kVersion
  // for a stored class version it does not accept, as the version 0 case shows.
  constexpr const char* kInvalid = "Stream Data Invalid";
  constexpr const char* kVersion = "Internal Version Not Supported";
  // good is 84 bytes: 21 of header, 31 for the TTestBase entry (4 + 21 + 6) and 32 for the
  // TTestChild entry (4 + 22 + 6); cut(good.size() - 2 - 4 - 3), 75 bytes, drops the last id, the
  // version and the last 3 name bytes, and cut(6) keeps the 4-byte length and 2 name bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> version;  // none: a plain memory stream
    const char* error;                // null: loads
    size_t found, missing;            // what the list holds afterwards
  };
  // Count 7 fails with nothing listed, while count 3 fails after listing both real entries; id
  // stored twice makes the second entry reuse id 2, so only the first is listed; version 0 zeroes
  // TTestChild's version, leaving TTestBase listed, yet loads fully at format 57. Another
  // factory's table loads at format 57 but is refused at 58 and at the current format.
  const Case cases[] = {
      {"good", good, kCurrentFrameworkVersion, nullptr, 2, 0},
      {"another factory's table", Table("TOtherFactory", {{"FactoryTest.TTestBase", 1}}),
       kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"another factory's table, format 58", Table("TOtherFactory", {}), 58, kInvalid, 0, 0},
      {"another factory's table, format 57", Table("TOtherFactory", {{"FactoryTest.TTestBase", 1}}),
       57, nullptr, 1, 0},
      // Names are written as UTF-8 but read as UTF-16 outside a version stream of format above
      // 37, so such a table cannot be read back.
      {"table in a plain stream", good, std::nullopt, kInvalid, 0, 0},
      {"factory name count negative", poke32(0, 0xFFFFFFFF), kCurrentFrameworkVersion, kInvalid, 0,
       0},
      {"count 0", poke16(count_at, 0), kCurrentFrameworkVersion, nullptr, 0, 0},
      {"count beyond the stream", poke16(count_at, 7), kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"count one too many", poke16(count_at, 3), kCurrentFrameworkVersion, kInvalid, 2, 0},
      {"count 65535", poke16(count_at, 0xFFFF), kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"cut in the count", cut(count_at + 1), kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"cut in the last entry", cut(good.size() - 1), kCurrentFrameworkVersion, kInvalid, 1, 0},
      {"id 0", poke16(first_id_at, 0), kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"id stored twice", poke16(first_id_at, 2), kCurrentFrameworkVersion, kInvalid, 1, 0},
      {"version 0", poke32(good.size() - 4, 0), kCurrentFrameworkVersion, kVersion, 1, 0},
      {"version 0, format 57", poke32(good.size() - 4, 0), 57, nullptr, 2, 0},
      // A name count that runs past the end is refused: read as an empty name, it would have
      // the id taken from the name's own bytes. A negative count announces no bytes: an empty
      // name that names no class; the next entry is then read from that name's bytes, and its
      // count ("Fact") runs past the end.
      {"name count past the end", poke32(count_at + 2, 0x7FFFFFFF), kCurrentFrameworkVersion,
       kInvalid, 0, 0},
      {"name count negative", poke32(count_at + 2, 0x80000000), kCurrentFrameworkVersion, kInvalid,
       0, 1},
      {"cut in the last name", cut(good.size() - 2 - 4 - 3), kCurrentFrameworkVersion, kInvalid, 1,
       0},
      {"cut in the last name, format 57", cut(good.size() - 2 - 4 - 3), 57, kInvalid, 1, 0},
      {"cut in the factory name", cut(6), kCurrentFrameworkVersion, kInvalid, 0, 0},
      {"cut in the factory name, format 57", cut(6), 57, kInvalid, 0, 0},
      {"unknown class", Table("TPLClassFactory", {{"Gone.TVanished", 9}}), kCurrentFrameworkVersion,
       nullptr, 0, 1},
      {"class of another hierarchy", Table("TPLClassFactory", {{"OtherTest.TOtherBase", 2}}),
       kCurrentFrameworkVersion, nullptr, 0, 1},
  };
  // Each case loads into a fresh list and then checks what it holds, since entries read before a
  // failure stay in the list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TClassIDList list;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(Load(writer, c.bytes, c.version, list));
    } else {
      try {
        Load(writer, c.bytes, c.version, list);
        ADD_FAILURE() << "no exception";
      } catch (const EStreamError& e) {
        ADD_FAILURE() << "stream error " << e.what();
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    EXPECT_EQ(list.Count(), c.found);
    EXPECT_EQ(list.MissingCount(), c.missing);
  }
}

TEST(TPLClassFactory, CountZeroReadsNothingMore) {
  std::vector<uint8_t> bytes = Table("TPLClassFactory", {});
  // The extra byte after an empty table must stay unread.
  bytes.push_back(0xAB);  // whatever follows belongs to the caller
  TPLVersionStream s(kCurrentFrameworkVersion);
  s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  TClassIDList list;
  TPLClassFactory(Base(), false).LoadListFromStream(s, list);
  // Reading stops just before that byte, so a count of 0 ends the read right after the count.
  EXPECT_EQ(s.Position(), s.Size() - 1);
  EXPECT_EQ(list.Count() + list.MissingCount(), 0u);
}

TEST(TClassIDList, FindsFoundAndMissingIds) {
  TClassIDList list;
  list.Add(1, &Base());
  list.AddMissing(7, "Gone.TVanished");
  // Ids are unique within their kind: adding id 1 again or marking id 7 missing again throws.
  EXPECT_THROW(list.Add(1, &Child()), Exception);
  EXPECT_THROW(list.AddMissing(7, "Other.TName"), Exception);
  const ClassInfo* found = &Child();
  std::string name = "stale";
  // Find overwrites both outputs: for a found id the class and its plain name, for a missing id
  // null and the stored qualified name, for an unknown id an empty name.
  EXPECT_TRUE(list.Find(1, found, name));
  EXPECT_EQ(found, &Base());
  EXPECT_EQ(name, "TTestBase");
  EXPECT_FALSE(list.Find(7, found, name));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(name, "Gone.TVanished");
  EXPECT_FALSE(list.Find(8, found, name));
  EXPECT_EQ(name, "");
}

TEST(ClassNames, StripUnitName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Everything up to and including the last dot is dropped, so a trailing dot leaves an empty name
  // and a name without a dot is kept whole.
  for (const Case c : {Case{"Module.TClass", "TClass"}, Case{"Pellium.Sub.TClass", "TClass"},
                       Case{"TClass", "TClass"}, Case{"Module.", ""}, Case{"", ""}}) {
    EXPECT_EQ(StripUnitName(c.name), c.expected) << c.name;
  }
}

TEST(ClassNames, FindClassByQualifiedNameStaysInTheHierarchy) {
  struct Case {
    const char* name;
    const ClassInfo* base;
    const ClassInfo* expected;
  };
  // An exact qualified name wins when it lies in the base's hierarchy, otherwise the plain name is
  // matched without regard to case; the base itself counts as a member, and a class outside the
  // hierarchy or an empty plain name gives null.
  const Case cases[] = {
      {"FactoryTest.TTestChild", &Base(), &Child()},
      {"FactoryTest.TTestChild", &Child(), &Child()},
      {"Elsewhere.TTESTCHILD", &Base(), &Child()},
      {"TTestChild", &Base(), &Child()},
      {"FactoryTest.TTestChild", &Other(), nullptr},
      {"OtherTest.TSameName", &Base(), &TSameName::StaticClass()},
      {"OtherTest.TSameName", &Other(), &TOtherSameName::StaticClass()},
      {"PlainTest.TPlainChild", &Base(), nullptr},
      {"PlainTest.TPlainChild", &TPlain::StaticClass(), &TPlainChild::StaticClass()},
      {"FactoryTest.", &Base(), nullptr},
      {"", &Base(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindClassByQualifiedName(c.name, *c.base), c.expected);
  }
}

TEST(ClassNames, ReadVersionedStringDependsOnStreamAndFormat) {
  struct Case {
    std::optional<uint32_t> version;
    bool reads_utf8;
  };
  // Only the version streams of format 0x26 and of the current format read UTF-8 here; the plain
  // stream, 0x25 and 0xFF000025 read the other encoding.
  for (const Case c : {Case{std::nullopt, false}, Case{0x25, false}, Case{0x26, true},
                       Case{0xFF000025, false}, Case{kCurrentFrameworkVersion, true}}) {
    SCOPED_TRACE(c.version.value_or(0));
    for (const bool written_utf8 : {true, false}) {
      TMemoryStream bytes;
      // The flag picks the encoding the sample string is written in; the comparison holds only
      // when it matches the encoding the stream reads.
      WriteStringToStream(bytes, "K\xC3\xA4se", written_utf8);
      std::unique_ptr<TMemoryStream> s;
      if (c.version) {
        s = std::make_unique<TPLVersionStream>(*c.version);
      } else {
        s = std::make_unique<TMemoryStream>();
      }
      s->WriteBuffer(bytes.Memory(), static_cast<int32_t>(bytes.Size()));
      s->SetPosition(0);
      EXPECT_EQ(ReadVersionedString(*s) == "K\xC3\xA4se", written_utf8 == c.reads_utf8);
      // Either way the whole string is consumed, so the position lands on the end whichever
      // encoding is read.
      EXPECT_EQ(s->Position(), s->Size());
    }
  }
}

TEST(TPLFactoryObject, ClassFunctionsAreInheritedAndOverridden) {
  const FactoryClassInfo& base = TTestBase::StaticClass();
  const FactoryClassInfo& old = TTestOld::StaticClass();
  // TTestChild and TTestOld define no FactoryBaseClass of their own, so their descriptors report
  // the one inherited from TTestBase; TPLFactoryObject defines none and reports null.
  EXPECT_EQ(TTestChild::StaticClass().FactoryBaseClass(), &base);
  EXPECT_EQ(old.FactoryBaseClass(), &base);
  EXPECT_EQ(TPLFactoryObject::StaticClass().FactoryBaseClass(), nullptr);
  EXPECT_FALSE(TTestChild::StaticClass().IsDeprecated());
  EXPECT_EQ(TTestChild::StaticClass().DeprecatedNewClass(), nullptr);
  EXPECT_TRUE(old.IsDeprecated());
  EXPECT_EQ(old.DeprecatedNewClass(), &Child());
  // TPLFactoryObject's version info is 1 for both the current and the minimum version, matching
  // the version 1 that saved tables record for these classes.
  EXPECT_EQ(TPLFactoryObject::VersionInfo().CurrentVersion, 1u);
  EXPECT_EQ(TPLFactoryObject::VersionInfo().MinimumSupportVersion, 1u);

  // The descriptor's virtual constructor makes an object of its own class.
  const std::unique_ptr<TObject> made = old.create();
  // create builds a TTestOld even though it is deprecated, and the object reports that same
  // descriptor.
  EXPECT_EQ(&made->ClassType(), &old);
  EXPECT_TRUE(made->InheritsFrom(base));
}

TEST(TypeRegistry, KnowsFactoryDescriptors) {
  // Lookup is by exact, case-sensitive qualified name; a plain name alone finds nothing.
  EXPECT_EQ(FindRegisteredClass("FactoryTest.TTestChild"), &Child());
  EXPECT_EQ(FindRegisteredClass("factorytest.TTestChild"), nullptr);
  EXPECT_EQ(FindRegisteredClass("TTestChild"), nullptr);
  // AsFactoryClass returns the factory descriptor of a persistent class, and null for a plain
  // class or for null.
  EXPECT_EQ(AsFactoryClass(&Child()), &TTestChild::StaticClass());
  EXPECT_EQ(AsFactoryClass(&TPLFactoryObject::StaticClass()), &TPLFactoryObject::StaticClass());
  EXPECT_EQ(AsFactoryClass(&TPlain::StaticClass()), nullptr);
  EXPECT_EQ(AsFactoryClass(nullptr), nullptr);

  // A second registration, or another descriptor under a taken name, changes nothing.
  const size_t before = RegisteredClasses().size();
  // Registering the same descriptor again, or a plain one under its name, keeps the registry size
  // and the original entry.
  RegisterClassInfo(TTestChild::StaticClass());
  static const ClassInfo impostor{"FactoryTest.TTestChild", "TTestChild", &TObject::StaticClass(),
                                  nullptr};
  RegisterClassInfo(impostor);
  EXPECT_EQ(RegisteredClasses().size(), before);
  EXPECT_EQ(FindRegisteredClass("FactoryTest.TTestChild"), &Child());

  // A persistent class needs a factory descriptor.
  static const ClassInfo plain_member{"FactoryTest.TPlainMember", "TPlainMember", &Base(), nullptr};
  // A plain ClassInfo whose parent is the persistent TTestBase is refused with an exception and
  // stays unregistered.
  EXPECT_THROW(RegisterClassInfo(plain_member), Exception);
  EXPECT_EQ(FindRegisteredClass("FactoryTest.TPlainMember"), nullptr);
}

TEST(TPLFactoryObject, OneDynamicFactoryPerHierarchy) {
  std::vector<TPLClassFactory*> seen(8);
  {
    // Each jthread joins when the vector leaves this scope, so seen is complete before it is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        // Even and odd threads ask through the base and the child at the same time; all must get
        // the one factory of the hierarchy.
        seen[i] = &(i % 2 ? TTestChild::StaticClass() : TTestBase::StaticClass()).ClassFactory();
      });
    }
  }
  TPLClassFactory& factory = TTestBase::StaticClass().ClassFactory();
  for (TPLClassFactory* f : seen) EXPECT_EQ(f, &factory);
  // The shared factory is dynamic and has the hierarchy root as its base class, which holds id 1.
  EXPECT_TRUE(factory.IsDynamic());
  EXPECT_EQ(&factory.BaseClass(), &Base());
  EXPECT_EQ(factory.ClassId(&Base()), 1);
  // Asked through an object, the deprecated class gets the same factory; the other hierarchy gets
  // its own, and TPLFactoryObject, having no hierarchy root, throws.
  EXPECT_EQ(&TTestOld().ClassFactory(), &factory);
  EXPECT_NE(&TOtherSameName::StaticClass().ClassFactory(), &factory);
  EXPECT_THROW(TPLFactoryObject::StaticClass().ClassFactory(), Exception);
}

}  // namespace
}  // namespace ds
