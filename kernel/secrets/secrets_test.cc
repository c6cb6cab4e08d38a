/*
 * Exercises sealing, opening and key loading with real files in temporary directories and the real
 * process environment. Values are checked by round trips: if one Cipher opens what another has
 * sealed, both hold the same key, because GCM rejects a different one. Load is checked by its
 * result and by what it leaves on disk, including contents, permissions and leftovers. The
 * variable is shared by the whole process, so the fixture clears it around each test.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "i18n/i18n.h"
#include "sqlite/temp_dir.h"

namespace norvel::secrets {
namespace {

using sqlite::ReadFile;
using sqlite::TempDir;
using sqlite::WriteFile;

// 64 digits for 32 bytes. The letters among them give the upper-case test something to change.
const std::string kHexKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Clears NORVEL_MASTER_KEY for a test and restores nothing: tests set it
// explicitly when they need it.
class SecretsTest : public ::testing::Test {
 protected:
  // A variable inherited from the shell would win over the key files these tests write.
  void SetUp() override { unsetenv("NORVEL_MASTER_KEY"); }
  void TearDown() override { unsetenv("NORVEL_MASTER_KEY"); }
};

// Different fill characters give different keys, which is how a test gets a Cipher that must fail
// to open a value.
Cipher MustNew(char fill) {
  auto c = New(std::string(32, fill));
  EXPECT_TRUE(c.ok());
  return *c;
}

mode_t ModeOf(const std::string& path) {
  // Starts zeroed, so a failed stat yields mode 0, which none of the tests expects. The mask drops
  // the file type bits.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(SecretsTest, SealAndOpen) {
  Cipher c = MustNew('k');
  EXPECT_EQ(c.Seal(""), "");
  EXPECT_EQ(c.Seal("enc:v1:not base64 at all"), "enc:v1:not base64 at all");

  std::string a = c.Seal("sk-secret"), b = c.Seal("sk-secret");
  EXPECT_NE(a, b);  // fresh nonce each time
  ASSERT_EQ(a.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(*c.Open(a), "sk-secret");
  EXPECT_EQ(*c.Open(b), "sk-secret");
  // Seven is the length of "enc:v1:". Behind it are 9 bytes of text plus 28 for nonce and tag, 37
  // in total.
  auto payload = base64::StdDecode(a.substr(7));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), std::string("sk-secret").size() + 28);

  std::string unicode = "密钥 🔑 \0 with NUL";
  // Puts a NUL byte at the end of the string, so the round trip also proves that lengths, not
  // terminators, decide where the text stops.
  unicode.push_back('\0');
  EXPECT_EQ(*c.Open(c.Seal(unicode)), unicode);
}

TEST_F(SecretsTest, OpenOfLegacyAndDamagedValues) {
  Cipher c = MustNew('k');
  Cipher other = MustNew('x');
  std::string sealed = c.Seal("value");
  std::string flipped = sealed;
  // Index 20 is Base64 character 13 after the prefix, which falls inside the nonce. The text
  // remains valid Base64 of the right length, so only the tag check can reject it.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string short12 = "enc:v1:" + base64::StdEncode(std::string(12, 'n'));
  // One byte less than the 28 that nonce and tag need, the closest size that must be refused
  // before decryption.
  std::string short27 = "enc:v1:" + base64::StdEncode(std::string(27, 'n'));

  struct Case {
    std::string in;
    bool unreadable;
  } cases[] = {
      {"abc", false},        {"enc:v1", false}, {"", false},
      {"ENC:v1:xyz", false}, {"enc:v1:", true}, {"enc:v1:!!!", true},
      {short12, true},       {short27, true},   {flipped, true},
  };
  for (const Case& tc : cases) {
    auto r = c.Open(tc.in);
    if (!tc.unreadable) {
      ASSERT_TRUE(r.ok()) << tc.in;
      EXPECT_EQ(*r, tc.in);
      continue;
    }
    ASSERT_FALSE(r.ok()) << tc.in;
    EXPECT_TRUE(r.error().Is(Unreadable())) << tc.in;
    EXPECT_EQ(r.error().Message(), i18n::D("凭据解不开：主密钥变了，或者库里的值被改过"));
  }
  // The value is intact and only the key differs. Open reports this like damage, because a failed
  // tag does not tell the two apart.
  auto wrongKey = other.Open(sealed);
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_TRUE(wrongKey.error().Is(Unreadable()));
}

TEST_F(SecretsTest, NewChecksTheKeyLength) {
  auto c = New(std::string(31, 'k'));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), i18n::D("主密钥必须是 32 字节，给了 {size}", {"size", 31}));
}

TEST_F(SecretsTest, EnvironmentKey) {
  TempDir dir;
  std::string upper = kHexKey;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // Covers two allowances at once: surrounding whitespace is trimmed and upper-case digits are
  // accepted.
  setenv("NORVEL_MASTER_KEY", ("  " + upper + "\n ").c_str(), 1);
  auto c = Load(dir.path());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // With a key from the environment, Load returns before it touches the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.key"));

  // The environment key and a key file with the same digits are one key.
  unsetenv("NORVEL_MASTER_KEY");
  WriteFile(dir / "secret.key", kHexKey + "\n");
  auto f = Load(dir.path());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f->Open(c->Seal("x")), "x");

  // An invalid variable never falls back to the valid key file.
  setenv("NORVEL_MASTER_KEY", kHexKey.substr(0, 62).c_str(), 1);
  auto bad = Load(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            i18n::D("{env} 必须是 64 位十六进制（32 字节）", {"env", "NORVEL_MASTER_KEY"}));
  // The length is right this time and only the last character is no hex digit, so the digit check
  // is tested apart from the length check.
  setenv("NORVEL_MASTER_KEY", (kHexKey.substr(0, 63) + "g").c_str(), 1);
  EXPECT_FALSE(Load(dir.path()).ok());
  setenv("NORVEL_MASTER_KEY", "   ", 1);  // blank counts as unset
  EXPECT_TRUE(Load(dir.path()).ok());
}

TEST_F(SecretsTest, KeyFileContents) {
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {kHexKey + "\r\n", true},
      {"\t" + kHexKey, true},
      {"", false},
      {kHexKey.substr(0, 62) + "\n", false},
      {kHexKey.substr(0, 63) + "z\n", false},
      {kHexKey + kHexKey, false},
      {"this is not a key at all, just some words that are long enough!\n", false},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    const std::string path = dir / "secret.key";
    WriteFile(path, tc.content);
    auto c = Load(dir.path());
    EXPECT_EQ(c.ok(), tc.ok) << tc.content;
    if (!tc.ok) {
      EXPECT_EQ(c.error().Message(),
                i18n::D("密钥文件 {path} 内容不对（应为 64 位十六进制）", {"path", path}));
    }
    EXPECT_EQ(ReadFile(path), tc.content);  // never replaced
  }
}

TEST_F(SecretsTest, CreatesTheKeyFile) {
  TempDir dir;
  ::umask(022);
  // None of the three levels exists yet, so Load has to create the whole chain.
  const std::string data = dir / "a/b/data";
  auto c = Load(data);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The umask set above makes the result independent of the shell: 022 removes nothing from 0755,
  // while 077 would leave 0700.
  EXPECT_EQ(ModeOf(data), 0755u);
  const std::string key = ReadFile(data + "/secret.key");
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key.back(), '\n');
  // Digits pass the second condition because they are not upper case, so only 0 to 9 and a to f
  // are accepted.
  for (size_t i = 0; i < 64; i++) EXPECT_TRUE(isxdigit(key[i]) && !isupper(key[i]));
  EXPECT_EQ(ModeOf(data + "/secret.key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data + "/secret.key.tmp"));

  // The second load reads the same key.
  auto again = Load(data);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->Open(c->Seal("same key")), "same key");
  EXPECT_EQ(ReadFile(data + "/secret.key"), key);
}

TEST_F(SecretsTest, StaleTemporaryFileIsNotTrusted) {
  TempDir dir;
  // An interrupted earlier run left a partial temporary file, readable by all.
  WriteFile(dir / "secret.key.tmp", "0011");
  chmod((dir / "secret.key.tmp").c_str(), 0644);
  auto c = Load(dir.path());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // 65 bytes, the digits and a newline, show that the stale "0011" was not used.
  EXPECT_EQ(ReadFile(dir / "secret.key").size(), 65u);
  // Writing into the old file would have kept its mode 0644, so 0600 proves that a new one was
  // created.
  EXPECT_EQ(ModeOf(dir / "secret.key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.key.tmp"));
}

TEST_F(SecretsTest, LoadFailures) {
  TempDir dir;
  // A key file that cannot be read.
  std::filesystem::create_directory(dir / "unreadable");
  // A directory in the file's place makes reading fail whatever the user's rights are, whereas
  // permission bits would not stop root.
  std::filesystem::create_directory(dir / "unreadable/secret.key");
  auto r = Load(dir / "unreadable");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(dir / "unreadable/secret.key"), std::string::npos);
  // An empty argument leaves just the fixed start of the message, since the placeholder is at its
  // end. The comparison thus works in any locale.
  EXPECT_EQ(r.error().Message().rfind(i18n::D("读取密钥文件失败：{error}", {"error", ""}), 0), 0u)
      << r.error().Message();

  // A data directory that cannot be created.
  // (a dangling link: reading finds no key file, creating the folder fails)
  std::filesystem::create_symlink(dir / "nowhere/data", dir / "dangling");
  auto m = Load(dir / "dangling");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message().rfind(i18n::D("创建密钥目录失败：{error}", {"error", ""}), 0), 0u)
      << m.error().Message();

  // A temporary file that cannot be replaced.
  std::filesystem::create_directories(dir / "w/secret.key.tmp/inner");
  // The temporary name is taken by a directory with content. Unlink cannot remove it, so the
  // second exclusive create fails too and the error is returned.
  auto w = Load(dir / "w");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message().rfind(i18n::D("写密钥文件失败：{error}", {"error", ""}), 0), 0u)
      << w.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir / "w/secret.key"));
}

TEST_F(SecretsTest, CipherIsSharedAcrossThreads) {
  Cipher c = MustNew('t');
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Texts do not repeat between threads: thread 3 ends with "v3199". A result mixed up
        // between two calls would therefore be noticed.
        std::string plain = "v" + std::to_string(t * 1000 + i);
        auto r = c.Open(c.Seal(plain));
        if (!r.ok() || *r != plain) bad++;
      }
    });
  }
  // The counter is read only after the threads have ended, so it covers all 800 round trips.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace norvel::secrets
