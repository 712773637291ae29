/*
 * Runs LoadOrCreate, KeyFileWarning and Box against real files in a temporary directory made for
 * each test. The SecretTest cases cover the key file: creation, trimming, mode narrowing, error
 * texts, a write that stops half-way, and several creators at once. BoxTest adds a box loaded from
 * a fixed key, so its cases deal with sealed text alone. Whether two boxes hold the same key is
 * judged by opening with one what the other sealed, since the key itself is private. Error texts
 * are compared whole, so a change of wording in the loader or the box must be made here too.
 */
#include "internal/server/secret/secret.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillfern::secret {
namespace {

namespace fs = std::filesystem;

class SecretTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and dir_ is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qf-secret-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process and masks the modes of new files. Fixing it at 022
    // keeps the mode checks independent of the shell that starts the tests; TearDown puts the old
    // one back.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    fs::remove_all(dir_);
  }

  // Sets the mode after writing, because a new stream file gets 0666 less the umask, here 0644,
  // and an existing one keeps its old mode.
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0600) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms(mode));
    return path;
  }

  // Masks with 0777 so that the file-type bits in st_mode do not spoil a comparison with a plain
  // mode such as 0600.
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in dir, to see that no temporary file is left behind.
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

constexpr char kHexKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(SecretTest, CreatesKeyFileThenReadsIt) {
  const fs::path keyDir = dir_ / "data" / "keys";
  const std::string path = (keyDir / "secret.key").string();
  Result<Box> first = LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(KeyFileWarning(), "");

  std::string content = read(path);
  ASSERT_EQ(content.size(), 65u);
  // An answer of 64 means that positions 0 to 63 are all lower-case hex and position 64 is not;
  // the next check shows that it is the newline.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(keyDir), 0750u);
  EXPECT_EQ(modeOf(dir_ / "data"), 0750u);
  EXPECT_EQ(namesIn(keyDir), std::vector<std::string>{"secret.key"});

  Result<std::string> sealed = first->Encrypt("hunter2");
  ASSERT_TRUE(sealed);
  // The second load has to take the existing file: it opens the first box's seal, and the file's
  // content stays as it was.
  Result<Box> second = LoadOrCreate(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->Decrypt(*sealed), "hunter2");
  EXPECT_EQ(read(path), content);
}

TEST_F(SecretTest, KeyMaterialIsTrimmedText) {
  Result<Box> bare = LoadOrCreate(write("a.key", kHexKey));
  Result<Box> padded = LoadOrCreate(write("b.key", std::string("  \n") + kHexKey + "\n\n\t "));
  // The material need not be hex, so this loads without error and simply gives a different key.
  Result<Box> other = LoadOrCreate(write("c.key", "any non-empty text works"));
  ASSERT_TRUE(bare && padded && other);
  Result<std::string> sealed = bare->Encrypt("x");
  EXPECT_EQ(*padded->Decrypt(*sealed), "x");
  Result<std::string> wrong = other->Decrypt(*sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kWrongKey));
  EXPECT_EQ(wrong.error().text(), "this value was encrypted with a different key");
}

TEST_F(SecretTest, NarrowsAKeyFileOthersCanUse) {
  // Only the rights of other accounts are dropped: 0644 becomes 0640 and 0607 becomes 0600, while
  // 0660 keeps its group access and gives no warning. A null warning expects none; otherwise the
  // text must follow the path at the start of the warning.
  struct {
    unsigned mode;
    unsigned want;
    const char* warning;
  } cases[] = {
      {0644, 0640,
       "was mode 0644 \u2014 readable by any account on this machine \u2014 and has "
       "been narrowed to 0640. It decrypts the TLS private key and every stored "
       "channel credential, so treat those as exposed and rotate them."},
      {0607, 0600, "was mode 0607"},
      {0660, 0660, nullptr},
      {0600, 0600, nullptr},
  };
  for (const auto& c : cases) {
    std::string path = write("secret.key", kHexKey, c.mode);
    ASSERT_TRUE(LoadOrCreate(path));
    EXPECT_EQ(modeOf(path), c.want);
    if (c.warning == nullptr) {
      // The 0660 case runs after one that left a warning, so this also checks that a later load
      // clears it.
      EXPECT_EQ(KeyFileWarning(), "") << std::oct << c.mode;
    } else {
      EXPECT_TRUE(KeyFileWarning().starts_with(path + " " + c.warning)) << KeyFileWarning();
    }
  }
}

TEST_F(SecretTest, LoadErrors) {
  const std::string file = write("plain-file", "x");
  // The link's target does not exist, yet the link itself occupies the name, so making a directory
  // there reports that the file exists.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {write("empty.key", ""), ""},
      {write("blank.key", " \n\t\n"), ""},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
      {file + "/secret.key", "read " + file + "/secret.key: not a directory"},
      {(dir_ / "dangling" / "secret.key").string(),
       "create " + (dir_ / "dangling").string() + ": file exists"},
  };
  for (auto& c : cases) {
    // An empty want stands for the shared message about an empty key file, filled in here because
    // it begins with the path.
    if (c.want.empty()) {
      c.want = c.path +
               " is empty; remove it and restart to generate a new key, then re-enter any stored "
               "credentials";
    }
    Result<Box> box = LoadOrCreate(c.path);
    ASSERT_FALSE(box) << c.path;
    EXPECT_EQ(box.error().text(), c.want);
  }
}

// A write that fails part-way leaves neither a key file nor a temporary file, so the next start
// creates a fresh key instead of failing on a short or empty file.
TEST_F(SecretTest, FailedWriteLeavesNoKeyFile) {
  const std::string path = (dir_ / "secret.key").string();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. Once ignored,
  // the write fails with an ordinary error that the loader can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10;  // the 65-byte key file stops after 10 bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<Box> box = LoadOrCreate(path);
  // The limit holds for the whole process, so it is lifted before the checks below. Only the soft
  // limit was lowered, which lets it be raised again without privilege.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().text(), "write " + path + ": file too large");
  EXPECT_TRUE(namesIn(dir_).empty());

  ASSERT_TRUE(LoadOrCreate(path));
  EXPECT_EQ(read(path).size(), 65u);
}

TEST_F(SecretTest, ConcurrentCreatorsShareOneKey) {
  const std::string path = (dir_ / "k" / "secret.key").string();
  constexpr int kStarters = 8;
  std::vector<std::optional<Result<Box>>> boxes(kStarters);
  {
    std::vector<std::jthread> starters;
    starters.reserve(kStarters);
    for (int i = 0; i < kStarters; ++i) {
      // Each thread writes only its own element of a vector that is never resized, so no lock is
      // needed.
      starters.emplace_back([&, i] { boxes[i] = LoadOrCreate(path); });
    }
  }
  // The inner block has ended, and the jthread destructors have joined the starters, so the
  // results are complete here.
  ASSERT_TRUE(*boxes[0]) << (*boxes[0]).error().text();
  Result<std::string> sealed = (*boxes[0])->Encrypt("shared");
  for (int i = 0; i < kStarters; ++i) {
    ASSERT_TRUE(*boxes[i]) << (*boxes[i]).error().text();
    EXPECT_EQ(*(*boxes[i])->Decrypt(*sealed), "shared") << i;
  }
  EXPECT_EQ(namesIn(dir_ / "k"), std::vector<std::string>{"secret.key"});
  EXPECT_EQ(read(path).size(), 65u);
}

class BoxTest : public SecretTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, because write needs dir_.
    SecretTest::SetUp();
    Result<Box> b = LoadOrCreate(write("secret.key", kHexKey));
    ASSERT_TRUE(b);
    box_.emplace(*b);
  }
  // Box has no public default constructor, so it stays in an optional until SetUp has loaded one.
  std::optional<Box> box_;
};

TEST_F(BoxTest, SealsAndOpens) {
  // The last text holds a zero byte and a byte that is not UTF-8; its length is given because the
  // zero byte would otherwise end the literal.
  for (const std::string& plain : {std::string("x"), std::string("p@ss word\n"),
                                   std::string(5000, 'z'), std::string("\0bin\xff", 5)}) {
    Result<std::string> a = box_->Encrypt(plain);
    Result<std::string> b = box_->Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("v1:"));
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_EQ(*box_->Decrypt(*a), plain);
    EXPECT_EQ(*box_->Decrypt(*b), plain);
  }
  // 12-byte nonce + 1 byte + 16-byte tag = 29 bytes: 40 base64 characters.
  EXPECT_EQ(box_->Encrypt("x")->size(), 3u + 40u);
  EXPECT_EQ(*box_->Encrypt(""), "");
}

TEST_F(BoxTest, PlainTextPassesThrough) {
  for (const char* stored : {"", "ab", "v1", "plain text from before sealing", "V1:abcd"}) {
    Result<std::string> r = box_->Decrypt(stored);
    ASSERT_TRUE(r) << stored;
    EXPECT_EQ(*r, stored);
  }
}

TEST_F(BoxTest, DamagedSealsAreWrongKey) {
  const std::string good = *box_->Encrypt("secret value");
  std::string flipped = good;
  // Position 10 lies in the base64 text, behind the three-character prefix. Swapping one valid
  // character for another keeps the encoding valid, so only the seal can fail.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const char* kBase64 = "this value was encrypted with a different key: it is not valid base64";
  const char* kTruncated = "this value was encrypted with a different key: it is truncated";
  const char* kWrong = "this value was encrypted with a different key";
  // Anything shorter than the 12-byte nonce counts as truncated; with a whole nonce but a damaged
  // or short tag, the bare sentinel is expected. In the last case the 12-byte text seals to 40
  // bytes, or 56 characters. Dropping four leaves 39 bytes of valid base64 with the tag one byte
  // short.
  struct {
    std::string stored;
    const char* want;
  } cases[] = {
      {"v1:", kTruncated},
      {"v1:AAAAAAAAAAAAAAA=", kTruncated},  // 11 bytes
      {"v1:!!!!", kBase64},
      {"v1:AAAA AAA", kBase64},
      {"v1:AAA", kBase64},   // not a multiple of four
      {"v1:AB==", kBase64},  // non-zero padding bits
      {"v1:A=AA", kBase64},  // "=" before the end
      {"v1:" + std::string(good.substr(3, 4)) + "\n" + good.substr(7), kBase64},
      {"v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kWrong},  // nonce and a short tag
      {flipped, kWrong},
      {good.substr(0, good.size() - 4), kWrong},  // tag cut short
  };
  for (const auto& c : cases) {
    Result<std::string> r = box_->Decrypt(c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_TRUE(r.error().Is(kWrongKey)) << c.stored;
    EXPECT_EQ(r.error().text(), c.want) << c.stored;
  }
  Error wrapped = box_->Decrypt("v1:").error().Wrap("open channel secret");
  EXPECT_TRUE(wrapped.Is(kWrongKey));
}

}  // namespace
}  // namespace quillfern::secret
