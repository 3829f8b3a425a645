#include "asset_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "locale_tags.hpp"

namespace speech::whisper_backend {
namespace {

namespace fs = std::filesystem;

TEST(LocaleTags, NamesOfOneLocaleAgree) {
  for (const char* name : {"en_US", "en-us", "en-US", "EN_us", "en_US.UTF-8"}) EXPECT_EQ(canonicalTag(name), "en-US") << name;
  for (const auto& [name, tag] : std::initializer_list<std::pair<const char*, const char*>>{
           {"fr", "fr"},
           {"zh_hant_tw", "zh-Hant-TW"},
           {"sr-latn", "sr-Latn"},
           {"es-419", "es-419"},
           {"iw-IL", "he-IL"},
           {"ca-ES-VALENCIA", "ca-ES-valencia"},
           {"EN-US-U-CA-GREGORY", "en-US-u-ca-gregory"},
           {"en-GB-x-Private-1", "en-GB-x-private-1"},
       }) {
    EXPECT_EQ(canonicalTag(name), tag) << name;
  }
  for (const char* malformed : {"", "!!", "und", "e", "en--US", "en-", "en-US-u", "toolongsubtag", "en-US-a-b", "x-private"}) {
    EXPECT_FALSE(canonicalTag(malformed)) << malformed;
  }
}

TEST(SpeechModels, EveryLocaleIsCanonicalSortedAndOnce) {
  const auto& table = supportedLocaleModels();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(canonicalTag(std::string(table[i].tag)), table[i].tag);
    if (i > 0) {
      EXPECT_LT(table[i - 1].tag, table[i].tag);
    }
    EXPECT_EQ(table[i].model == &kEnglishModel, table[i].language == "en") << table[i].tag;
  }
}

TEST(SpeechModels, EveryTagOfAServedLanguageMeetsItsModel) {
  struct Case {
    const char* asked;     // canonical
    const char* locale;    // "" when none
    const char* language;  // Whisper's
  };
  for (const Case& c : std::initializer_list<Case>{
           {"en-GB", "en-GB", "en"},
           {"en", "en-US", "en"},
           {"en-JM", "en-JM", "en"},
           {"fr", "fr-FR", "fr"},
           {"fr-CA", "fr-CA", "fr"},
           {"es-MX", "es-MX", "es"},
           {"es-US", "es-US", "es"},
           {"pt-PT", "pt-PT", "pt"},
           {"de-AT", "de-AT", "de"},
           {"de-CH", "de-CH", "de"},
           {"zh-TW", "zh-TW", "zh"},
           {"zh-Hant-TW", "zh-Hant-TW", "zh"},
           {"sr-Latn", "sr-Latn", "sr"},
           {"nb", "nb-NO", "no"},
           {"nb-NO", "nb-NO", "no"},
           {"no", "no-NO", "no"},
           {"fil", "fil-PH", "tl"},
           {"jv-ID", "jv-ID", "jw"},
           {"yi", "yi", "yi"},
           {"en-US-u-ca-gregory", "en-US", "en"},
           {"de-DE-u-co-phonebk", "de-DE", "de"},
           {"en-GB-x-private", "en-GB", "en"},
           {"tlh", "", ""},
           {"xx-YY", "", ""},
       }) {
    const auto found = supportedLocaleModel(c.asked);
    EXPECT_EQ(found ? found->tag : "", c.locale) << c.asked;
    EXPECT_EQ(found ? found->language : "", c.language) << c.asked;
    if (found) {
      EXPECT_EQ(found->model == &kEnglishModel, found->language == "en") << c.asked;
    }
  }
}

class AssetStoreTest : public testing::Test {
 protected:
  AssetStoreTest() {
    char pattern[] = "/tmp/asset-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "sources");
    write(root_ / "sources" / "model.bin", "abc");
  }
  ~AssetStoreTest() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  AssetStore store() const { return AssetStore(root_ / "store", root_ / "sources"); }

  // SHA-256 of "abc".
  static constexpr ModelFile kModel{"model.bin", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                                       "test"};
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
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "store"), fs::directory_iterator()), 1);
  // A second installation finds the model there and leaves it be.
  const auto inode = fs::status(s.path(kModel)).type();
  EXPECT_EQ(s.install(kModel), std::nullopt);
  EXPECT_EQ(fs::status(s.path(kModel)).type(), inode);

  // An installed model counts without its source.
  fs::remove_all(root_ / "sources");
  EXPECT_FALSE(s.installable(kModel));
  EXPECT_TRUE(s.installed(kModel));
}

TEST_F(AssetStoreTest, AModelIsOnTheDiskOnce) {
  // On the source's file system the model is linked, not copied.
  const AssetStore s = store();
  ASSERT_EQ(s.install(kModel), std::nullopt);
  struct stat source {}, installed {};
  ASSERT_EQ(::stat((root_ / "sources" / "model.bin").c_str(), &source), 0);
  ASSERT_EQ(::stat(s.path(kModel).c_str(), &installed), 0);
  EXPECT_EQ(installed.st_ino, source.st_ino);
  EXPECT_EQ(installed.st_nlink, 2u);
  EXPECT_TRUE(s.installed(kModel));

  // On another file system it is copied.
  char pattern[] = "/dev/shm/asset-store-test-XXXXXX";
  struct stat shm {};
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == source.st_dev || mkdtemp(pattern) == nullptr) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path elsewhere = pattern;
  const AssetStore copied(elsewhere / "store", root_ / "sources");
  EXPECT_EQ(copied.install(kModel), std::nullopt);
  EXPECT_TRUE(copied.installed(kModel));
  ASSERT_EQ(::stat(copied.path(kModel).c_str(), &installed), 0);
  EXPECT_EQ(installed.st_nlink, 1u);
  fs::remove_all(elsewhere);
}

TEST_F(AssetStoreTest, DamagedFilesNeverCount) {
  const AssetStore s = store();
  ASSERT_EQ(s.install(kModel), std::nullopt);
  for (const char* damaged : {"ab", "abd", "abcd", ""}) {
    write(s.path(kModel), damaged);
    EXPECT_FALSE(s.installed(kModel)) << damaged;
  }
  // A damaged source of the right size is refused and leaves the store as it was.
  write(root_ / "sources" / "model.bin", "abd");
  EXPECT_TRUE(s.installable(kModel));
  const auto error = s.install(kModel);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("is damaged"), std::string::npos) << *error;
  EXPECT_FALSE(s.installed(kModel));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "store"), fs::directory_iterator()), 1);
}

TEST_F(AssetStoreTest, AProofIsStampedOnceTheFileHasSettled) {
  const AssetStore s = store();
  ASSERT_EQ(s.install(kModel), std::nullopt);
  const fs::path stamp = root_ / "store" / ".verified-model.bin";
  // Just written: its times could still miss a change in the same tick.
  EXPECT_TRUE(s.installed(kModel));
  EXPECT_FALSE(fs::exists(stamp));
  sleep(2);
  EXPECT_TRUE(s.installed(kModel));
  ASSERT_TRUE(fs::exists(stamp));
  std::ifstream in(stamp);
  std::string hash;
  in >> hash;
  EXPECT_EQ(hash, kModel.sha256);
  // Any write changes the file's times: the stamp no longer vouches for it.
  write(s.path(kModel), "abd");
  EXPECT_FALSE(s.installed(kModel));
}

TEST_F(AssetStoreTest, AStampCountsOnlyInAStoreNoOneElseMayWrite) {
  const AssetStore s = store();
  ASSERT_EQ(s.install(kModel), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // In a store others may write to, someone replaces the model with one of
  // the same size and writes the stamp that would vouch for it.
  ::chmod((root_ / "store").c_str(), 0777);
  write(s.path(kModel), "abd");
  sleep(2);
  ASSERT_EQ(::stat(s.path(kModel).c_str(), &st), 0);
  std::ostringstream forged;
  forged << kModel.sha256 << ' ' << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
  write(root_ / "store" / ".verified-model.bin", forged.str());
  EXPECT_FALSE(s.installed(kModel));
  // The same stamp in a store that is the user's alone is taken at its word.
  ::chmod((root_ / "store").c_str(), 0700);
  EXPECT_TRUE(s.installed(kModel));
}

TEST_F(AssetStoreTest, InstallationsTakeTurns) {
  // Two programs installing the same model at once both succeed; neither
  // removes the other's half-written file.
  // A model big enough for the copies to overlap.
  const std::string big(32 << 20, 'x');
  write(root_ / "sources" / "big.bin", big);
  unsigned char digest[32];
  ASSERT_EQ(EVP_Digest(big.data(), big.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned char byte : digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  const ModelFile model{"big.bin", big.size(), hex, "test"};
  std::vector<std::future<std::optional<std::string>>> installs;
  for (int i = 0; i < 4; ++i) installs.push_back(std::async(std::launch::async, [&] { return store().install(model); }));
  for (auto& install : installs) EXPECT_EQ(install.get(), std::nullopt);
  EXPECT_TRUE(store().installed(model));
}

}  // namespace
}  // namespace speech::whisper_backend
