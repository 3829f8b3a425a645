#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "asset_store.hpp"

namespace speech::linux_backend {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalTag, NamesOfOneLocaleAgree) {
  for (const char* name : {"en_US", "en-us", "en-US", "EN_us"}) EXPECT_EQ(canonicalTag(name), "en-US") << name;
  EXPECT_EQ(canonicalTag("fr"), "fr");
  EXPECT_EQ(canonicalTag("zh_Hant_TW"), "zh-Hant-TW");
  EXPECT_FALSE(canonicalTag(""));
  EXPECT_FALSE(canonicalTag("!!"));
}

class AssetStoreTest : public testing::Test {
 protected:
  AssetStoreTest() {
    char pattern[] = "/tmp/asset-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // A source laid out like the system package.
    const fs::path src = root_ / "sources" / "en-us";
    fs::create_directories(src / "en-us");
    touch(src / "en-us" / "mdef");
    touch(src / "en-us" / "means");
    touch(src / "en-us.lm.bin");
    touch(src / "en-us-phone.lm.bin");
    touch(src / "cmudict-en-us.dict");
    fs::create_directories(root_ / "sources" / "broken");  // no model inside
  }
  ~AssetStoreTest() override { fs::remove_all(root_); }

  static void touch(const fs::path& p) { std::ofstream(p) << p.filename().string(); }

  AssetStore store() const { return AssetStore(root_ / "store", root_ / "sources"); }
  fs::path root_;
};

TEST_F(AssetStoreTest, SourceInstallAndLeftovers) {
  const AssetStore s = store();
  EXPECT_EQ(s.locales(), (std::vector<std::string>{"en-US"}));
  ASSERT_TRUE(s.source("en-US"));
  EXPECT_EQ(s.source("en-US")->languageModel.filename(), "en-us.lm.bin");
  EXPECT_FALSE(s.installed("en-US"));
  EXPECT_FALSE(s.source("fr-FR"));

  // A crash halfway through an earlier installation left a staging folder.
  fs::create_directories(root_ / "store" / ".install-en-US-abc123" / "acoustic");
  EXPECT_FALSE(s.install("en-US"));
  const auto installed = s.installed("en-US");
  ASSERT_TRUE(installed);
  EXPECT_TRUE(fs::exists(installed->acousticModel / "means"));
  EXPECT_FALSE(fs::exists(root_ / "store" / ".install-en-US-abc123"));
  EXPECT_EQ(s.locales(), (std::vector<std::string>{"en-US"}));

  EXPECT_EQ(s.install("fr-FR"), "No speech model source is known for fr-FR.");
}

TEST_F(AssetStoreTest, AnInstalledModelCountsWithoutItsSource) {
  EXPECT_FALSE(store().install("en-US"));
  fs::remove_all(root_ / "sources");
  EXPECT_EQ(store().locales(), (std::vector<std::string>{"en-US"}));
  EXPECT_TRUE(store().installed("en-US"));
}

}  // namespace
}  // namespace speech::linux_backend
