/*
 * Tests the updater from version ordering up to a complete check and install against a local HTTP
 * server. Signer runs the real minisign program, which must be on the PATH, and TarGz builds
 * archives in memory. The fixtures stack: InstallTest prepares an old install, and
 * CheckAndInstallTest adds a key, a server and the files it serves. An end-to-end test calls Offer
 * before Check, because Check reads whichever manifest was stored last.
 */
#include "desktop/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/package.h"
#include "desktop/updater/version.h"
#include "testing/support/http_test_server.h"
#include "testing/support/temp_dir.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Version, OrdersBySemanticPrecedence) {
  const char* ascending[] = {"0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                             "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                             "0.1.0",        "0.1.1",         "0.2.0",
                             "0.10.0",       "1.0.0"};
  // Comparing neighbours is enough for a transitive order. The list includes pairs that plain text
  // order would get wrong, such as beta.2 before beta.11 and 0.2.0 before 0.10.0.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*ParseVersion(ascending[i]), *ParseVersion(ascending[i + 1])) << ascending[i];
  }
  EXPECT_EQ(*ParseVersion("1.2.3+build.9"), *ParseVersion("1.2.3"));
  // Covers missing and extra parts, leading zeros, a letter, empty identifiers and a leading
  // space. The last one has only digits but exceeds the 64-bit maximum of 18446744073709551615.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", " 1.2.3",
                          "1.2.3+", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

TEST(UpdateChannel, BetaReadsTheBetaManifestOnTheSameHost) {
  EXPECT_EQ(ManifestUrl("https://up.example/stable/latest.json", "beta"),
            "https://up.example/beta/latest.json");
  EXPECT_EQ(ManifestUrl("https://up.example/stable/latest.json", "stable"),
            "https://up.example/stable/latest.json");

  // The variable is cleared before and after, because it belongs to the whole process and would
  // override the file here and in later tests.
  test::TempDir dir;
  ::unsetenv("OSTREL_UPDATE_CHANNEL");
  EXPECT_EQ(ReadUpdateChannel(dir.path()), "stable");
  // The space and the newline check that the file's text is trimmed before it is compared.
  ASSERT_TRUE(WriteFile(dir / "update-channel", " beta\n"));
  EXPECT_EQ(ReadUpdateChannel(dir.path()), "beta");
  ::setenv("OSTREL_UPDATE_CHANNEL", "stable", 1);
  // The file still says beta, so this result can only come from the variable.
  EXPECT_EQ(ReadUpdateChannel(dir.path()), "stable");
  ::unsetenv("OSTREL_UPDATE_CHANNEL");
}

// A key pair and signatures made by Debian's minisign, the signer that releases use.
class Signer {
 public:
  Signer() {
    // The / binds tighter than +, so each path is formed before it joins the command. With -W the
    // secret key has no password, so Sign can run with nobody to answer a prompt.
    Run("minisign -G -W -p " + dir_ / "key.pub" + " -s " + dir_ / "key.sec");
    public_key_ = *ReadFile(dir_ / "key.pub");
  }
  const std::string& public_key() const { return public_key_; }

  std::string Sign(const Bytes& data) {
    const std::string file = dir_ / "package";
    EXPECT_TRUE(WriteFile(file, data));
    Run("minisign -S -s " + dir_ / "key.sec" + " -m " + file);
    // minisign puts the signature beside the signed file, under the same name with ".minisig"
    // added.
    return *ReadFile(file + ".minisig");
  }

 private:
  // ASSERT_EQ works only in a function that returns void, so it could not stand directly in the
  // constructor or in Sign.
  static void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }
  test::TempDir dir_;
  std::string public_key_;
};

struct Entry {
  std::string path;
  std::string content;
  std::string link;  // a symbolic link to this, when not empty
};

// Writes the entries in the given order with libarchive and returns the used part of a fixed
// buffer, so a test archive has to fit into 1 MiB. Paths and link targets are passed on as they
// are, including "..", which the escape tests rely on.
Bytes TarGz(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t used = 0;
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // A tar header comes before its content and holds the size, so the size must be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    } else {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.link.c_str());
    }
    archive_write_header(writer, entry);
    // The tests leave a link's content empty, so nothing is written for it here.
    archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out the end of the archive and of the gzip stream, so it must come before the
  // buffer is cut to `used`.
  archive_write_close(writer);
  archive_write_free(writer);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

TEST(VerifyMinisign, AcceptsMinisignsSignatureAndRefusesTamperingAndOtherKeys) {
  Signer signer, stranger;
  const Bytes data = TarGz({{"ostrel_desktop", "new", ""}});
  const std::string signature = signer.Sign(data);
  auto key = ParseMinisignKey(signer.public_key());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(VerifyMinisign(*key, signature, data));
  EXPECT_TRUE(VerifyMinisign(*key, Base64(ByteView(signature)), data));  // as a manifest holds it
  EXPECT_TRUE(ParseMinisignKey(Base64(ByteView(signer.public_key()))));

  Bytes tampered = data;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_TRUE(VerifyMinisign(*key, signature, tampered).error().Is(kErrBadSignature));
  // The signature itself is valid and covers the same data; only the key differs.
  const std::string foreign = stranger.Sign(data);
  EXPECT_TRUE(VerifyMinisign(*key, foreign, data).error().Is(kErrBadSignature));

  // The trusted comment is signed too.
  std::string edited = signature;
  edited.replace(edited.find("trusted comment: ") + 17, 1, "X");
  EXPECT_TRUE(VerifyMinisign(*key, edited, data).error().Is(kErrBadSignature));
  EXPECT_FALSE(VerifyMinisign(*key, "not a signature", data));
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(root_);
    EXPECT_TRUE(WriteFile(root_ / "ostrel_desktop", "old"));
  }
  std::string Installed(const std::string& name) const {
    // A file that cannot be read becomes "<missing>", so a comparison fails with readable text.
    return ReadFile(root_ / name).value_or("<missing>");
  }
  test::TempDir dir_;
  // Built from dir_, so it must be declared after it. The root sits one level down so that tests
  // can also see what an install leaves beside it.
  const fs::path root_ = fs::path(dir_.path()) / "app";
};

TEST_F(InstallTest, ReplacesTheWholeFolderAndLeavesNoStaging) {
  ASSERT_TRUE(InstallPackage(TarGz({{"ostrel_desktop", "new", ""},
                                    {"lib/libthing.so", "lib", ""},
                                    {"lib/current", "", "libthing.so"}}),
                             root_));
  EXPECT_EQ(Installed("ostrel_desktop"), "new");
  // Reading follows the link, so this shows that both the link and its target arrived in the new
  // folder.
  EXPECT_EQ(Installed("lib/current"), "lib");
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    siblings.push_back(entry.path().filename().string());
  }
  // A leftover staging folder or a kept old version would add a second name here.
  EXPECT_EQ(siblings, std::vector<std::string>{"app"});
}

TEST_F(InstallTest, RefusesEveryEntryThatReachesOutsideAndKeepsTheOldVersion) {
  // Covers parent and absolute paths, ".." behind a folder name, and links leading out. A link's
  // target counts from the link's own folder: for "dir/up" the first ".." reaches the unpacking
  // folder and the second leaves it. The first archive starts with a harmless entry, so its
  // refusal comes partway through.
  const std::vector<Entry> escapes[] = {
      {{"ok", "x", ""}, {"../escaped", "evil", ""}},
      {{"/tmp/escaped-absolute", "evil", ""}},
      {{"a/../../escaped", "evil", ""}},
      {{"out", "", "../../etc"}},
      {{"out", "", "/etc/passwd"}},
      {{"dir/up", "", "../.."}},
  };
  for (const auto& entries : escapes) {
    auto installed = InstallPackage(TarGz(entries), root_);
    ASSERT_FALSE(installed) << entries.back().path;
    EXPECT_TRUE(installed.error().Is(kErrUnsafeArchive)) << installed.error().text();
    EXPECT_EQ(Installed("ostrel_desktop"), "old");
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "escaped"));
  EXPECT_FALSE(InstallPackage(ByteView("not an archive"), root_));
  EXPECT_EQ(Installed("ostrel_desktop"), "old");
}

// Serves a manifest and a package from a loopback host, as the update host would.
class CheckAndInstallTest : public InstallTest {
 protected:
  // A later call replaces the earlier offer, with both files changed under one lock. The signature
  // goes in as Base64 because minisign's text has line breaks, which a JSON string cannot hold
  // unescaped.
  void Offer(const std::string& version, const Bytes& package, const std::string& signature) {
    std::lock_guard lock(mutex_);
    files_["/stable/latest.json"] = "{\"version\":\"" + version + "\",\"url\":\"" +
                                    server_->Url("/pkg.tar.gz") + "\",\"signature\":\"" +
                                    Base64(ByteView(signature)) + "\"}";
    files_["/pkg.tar.gz"] = std::string(AsText(package));
  }
  // Offers are measured against 0.1.0. The real fetcher accepts the server's plain http address
  // because it is on loopback.
  Result<UpdateOutcome> Check() {
    const UpdateSettings settings{.endpoint = server_->Url("/stable/latest.json"),
                                  .public_key = signer_.public_key(),
                                  .running_version = "0.1.0"};
    return CheckAndInstall({}, settings, "stable", FetchOverHttp, root_, {});
  }
  int Fetched(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(fetched_.begin(), fetched_.end(), path));
  }

  Signer signer_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
  std::vector<std::string> fetched_;          // guarded by mutex_
  // Declared last, so the members its handler uses are built before it and destroyed after it.
  std::unique_ptr<test::HttpTestServer> server_ =
      *test::HttpTestServer::Start([this](const test::HttpRequestSeen& request) {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so requests answered with 404 count too.
        fetched_.push_back(request.target);
        if (request.target == "/elsewhere") {
          return test::HttpReply{.status = 302,
                                 .headers = {{"location", "http://example.invalid/pkg.tar.gz"}}};
        }
        auto found = files_.find(request.target);
        if (found == files_.end()) return test::HttpReply{.status = 404};
        return test::HttpReply{.body = found->second};
      });
};

TEST_F(CheckAndInstallTest, InstallsOnlyANewerSignedVersion) {
  const Bytes package = TarGz({{"ostrel_desktop", "new", ""}});
  const std::string signature = signer_.Sign(package);

  // The same version, an older one and a pre-release of the running one, which ranks below its
  // release.
  for (const char* not_newer : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    Offer(not_newer, package, signature);
    EXPECT_EQ(Check(), UpdateOutcome::kNoUpdate) << not_newer;
  }
  EXPECT_EQ(Fetched("/pkg.tar.gz"), 0);  // never the package of a version that is not newer

  Bytes tampered = package;
  tampered.back() ^= 1;
  Offer("0.2.0", tampered, signature);
  auto refused = Check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrBadSignature));
  EXPECT_EQ(Installed("ostrel_desktop"), "old");

  // The same version number as the refused offer, so a refusal must not block a good package
  // later.
  Offer("0.2.0", package, signature);
  EXPECT_EQ(Check(), UpdateOutcome::kInstalled);
  EXPECT_EQ(Installed("ostrel_desktop"), "new");
}

TEST_F(CheckAndInstallTest, ASignedEscapingPackageIsRefused) {
  const Bytes package = TarGz({{"../escaped", "evil", ""}});
  // The signature is genuine, so the refusal has to come from the path checks during unpacking.
  Offer("0.2.0", package, signer_.Sign(package));
  auto refused = Check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrUnsafeArchive));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "escaped"));
  EXPECT_EQ(Installed("ostrel_desktop"), "old");
}

TEST_F(CheckAndInstallTest, ARedirectMustPassTheSameCheckAsTheFirstAddress) {
  // The first address passes as loopback http, so the error must come from checking the redirect's
  // target, which is plain http on another host.
  auto fetched = FetchOverHttp({}, server_->Url("/elsewhere"), 1024);
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().text(), HasSubstr("not https"));
}

TEST(ParseManifest, NamesWhatIsMissing) {
  EXPECT_THAT(ParseManifest(R"({"version":"0.2.0","url":"https://x/p"})").error().text(),
              HasSubstr("\"signature\""));
  // "two" is present as text, so it gets past the field check and fails in ParseVersion.
  EXPECT_FALSE(ParseManifest(R"({"version":"two","url":"u","signature":"s"})"));
  EXPECT_FALSE(ParseManifest("[]"));
  EXPECT_EQ(ParseManifest(R"({"version":"v0.2.0","url":"u","signature":"s"})")->version_text,
            "v0.2.0");
}

TEST(IsAllowedUpdateUrl, TakesHttpsAndPlainHttpOnlyOnLoopback) {
  EXPECT_TRUE(IsAllowedUpdateUrl("https://up.example/stable/latest.json"));
  EXPECT_TRUE(IsAllowedUpdateUrl("http://127.0.0.1:8080/latest.json"));
  EXPECT_TRUE(IsAllowedUpdateUrl("http://localhost/latest.json"));
  EXPECT_FALSE(IsAllowedUpdateUrl("http://up.example/latest.json"));
  // This host only begins like the loopback address, so comparing prefixes would let it through.
  EXPECT_FALSE(IsAllowedUpdateUrl("http://127.0.0.1.evil.example/latest.json"));
  EXPECT_FALSE(IsAllowedUpdateUrl("file:///etc/passwd"));
  EXPECT_FALSE(IsAllowedUpdateUrl("ftp://up.example/x"));
}

}  // namespace
}  // namespace ostrel::desktop
