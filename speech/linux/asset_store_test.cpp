/*
 * Tests the locale tags, the table that matches locales to models, and the store that installs
 * model files. The first three tests need no files. The store tests share a fixture that builds a
 * new temporary folder for each test, with one small source file whose size and digest are known,
 * and then damage or remove files to see what still counts as installed.
 */
#include "asset_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "locale_tags.hpp"

namespace speech::linux_backend {
namespace {

namespace fs = std::filesystem;

TEST(LocaleTags, NamesOfOneLocaleAgree) {
  for (const char* name : {"en_US", "en-us", "en-US", "EN_us"}) EXPECT_EQ(canonicalTag(name), "en-US") << name;
  EXPECT_EQ(canonicalTag("fr"), "fr");
  EXPECT_EQ(canonicalTag("zh_Hant_TW"), "zh-Hant-TW");
  EXPECT_FALSE(canonicalTag(""));
  EXPECT_FALSE(canonicalTag("!!"));
  EXPECT_EQ(likelyRegionTag("fr"), "fr-FR");
  EXPECT_EQ(likelyRegionTag("en"), "en-US");
}

TEST(SpeechModels, EveryLocaleIsCanonicalSortedAndOnce) {
  const auto& table = supportedLocaleModels();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(canonicalTag(std::string(table[i].tag)), table[i].tag);
    if (i > 0) {
      // Strictly less proves both the order and that no tag occurs twice.
      EXPECT_LT(table[i - 1].tag, table[i].tag);
    }
    // Comparing the two truth values checks both directions: English rows use the English model,
    // and no other row does.
    EXPECT_EQ(table[i].model == &kEnglishModel, table[i].language == "en") << table[i].tag;
  }
}

TEST(SpeechModels, RequestsMeetTheirLocale) {
  struct Case {
    const char* asked;
    const char* supported;    // "" when none
    const char* transcribing;  // "" when none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"en-GB", "en-GB", "en-GB"},
           {"en", "en-US", "en-US"},
           {"fr", "fr-FR", "fr-FR"},
           {"fr-CA", "", "fr-FR"},  // another region of a supported language transcribes
           {"yi", "yi", "yi"},
           {"tlh", "", ""},
       }) {
    const auto supported = supportedLocaleModel(c.asked);
    EXPECT_EQ(supported ? supported->tag : "", c.supported) << c.asked;
    const auto transcribing = transcribingModel(c.asked);
    EXPECT_EQ(transcribing ? transcribing->tag : "", c.transcribing) << c.asked;
  }
  EXPECT_EQ(transcribingModel("fr-CA")->language, "fr");
  // The model's language code can differ from the one in the tag, here "jw" for "jv".
  EXPECT_EQ(transcribingModel("jv-ID")->language, "jw");
}

class AssetStoreTest : public testing::Test {
 protected:
  AssetStoreTest() {
    char pattern[] = "/tmp/asset-store-test-XXXXXX";
    // mkdtemp writes the real name into the array, and root_ keeps its own copy after the array is
    // gone.
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "sources");
    write(root_ / "sources" / "model.bin", "abc");
  }
  ~AssetStoreTest() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the next step reads it.
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // The store folder itself is not created here, so a first install has to make it.
  AssetStore store() const { return AssetStore(root_ / "store", root_ / "sources"); }

  // SHA-256 of "abc".
  static constexpr ModelFile kModel{"model.bin", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  fs::path root_;
};

TEST_F(AssetStoreTest, InstallsAProvenCopyAndSweepsLeftovers) {
  const AssetStore s = store();
  EXPECT_TRUE(s.installable(kModel));
  EXPECT_FALSE(s.installed(kModel));

  // A crash halfway through an earlier installation left a staging file.
  fs::create_directories(root_ / "store");
  write(root_ / "store" / ".install-model.bin-abc123", "ab");
  EXPECT_EQ(s.install(kModel), std::nullopt);
  EXPECT_TRUE(s.installed(kModel));
  EXPECT_FALSE(fs::exists(root_ / "store" / ".install-model.bin-abc123"));
  // One entry means that only the model is left, with neither the old staging file nor a new one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "store"), fs::directory_iterator()), 1);

  // An installed model counts without its source.
  fs::remove_all(root_ / "sources");
  EXPECT_FALSE(s.installable(kModel));
  EXPECT_TRUE(s.installed(kModel));
}

TEST_F(AssetStoreTest, DamagedFilesNeverCount) {
  const AssetStore s = store();
  ASSERT_EQ(s.install(kModel), std::nullopt);
  // These are a shorter file, one of equal length with other content, a longer one and an empty
  // one. The equal length shows that comparing sizes would not be enough.
  for (const char* damaged : {"ab", "abd", "abcd", ""}) {
    write(s.path(kModel), damaged);
    EXPECT_FALSE(s.installed(kModel)) << damaged;
  }
  // A damaged source of the right size is refused and leaves the store as it was.
  write(root_ / "sources" / "model.bin", "abd");
  // "abd" has the expected three bytes, so installable still says yes and the refusal has to come
  // from install.
  EXPECT_TRUE(s.installable(kModel));
  const auto error = s.install(kModel);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("is damaged"), std::string::npos) << *error;
  EXPECT_FALSE(s.installed(kModel));
  // The one entry is the empty file left by the last round of the loop; the refused copy added
  // nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "store"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace speech::linux_backend
