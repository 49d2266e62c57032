/*
 * Checks the asset answers from key fallback to finished page, without a running shell. Table
 * compresses small files into an in-memory AssetTable, and each test feeds it, or a literal page,
 * to the functions of answer.h. Nonces come from Counter where their values don't matter and from
 * a lambda where the expected text spells them out.
 */
#include "desktop/shell/answer.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ostrel::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Compressed(std::string_view plain) {
  std::string stored(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut.
  std::size_t size = stored.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(stored.data())));
  stored.resize(size);
  return stored;
}

// A small table built the way the build step builds one.
class Table {
 public:
  explicit Table(std::initializer_list<std::pair<const std::string, std::string>> files) {
    const std::map<std::string, std::string> plain(files);  // sorted, as the build sorts them
    for (const auto& [key, bytes] : plain) {
      // The content "damaged" is a marker: it is stored as three raw bytes in place of a
      // compressed stream, to stand for an asset that can't be decompressed.
      stored_.push_back(bytes == "damaged" ? "\x01\x02\x03" : Compressed(bytes));
      keys_.push_back(key);
    }
    // A second pass, once keys_ and stored_ have stopped growing. A vector that grows may move its
    // strings, and a view taken before that would be left dangling.
    for (std::size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], stored_[i]});
  }
  // Keep the Table alive while the result is in use, as the tests do with named or static tables.
  AssetTable get() const { return {assets_, {}, {}}; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<Asset> assets_;
};

// One sequence shared by all tests in the process, so the numbers depend on what ran before.
// Compare them with each other, never with a fixed value.
std::uint64_t Counter() {
  static std::uint64_t next = 1000;
  return next++;
}

// Built on first use and shared, which is fine as it is const. It has an entry page, so each
// look-up in it ends in some key.
const Table& Console() {
  static const Table table({{"/index.html", "<html><head></head><body>entry</body></html>"},
                            {"/_shell.html", "<html><head></head><body>entry</body></html>"},
                            {"/boot-error.html", "<html><head></head><body>boot</body></html>"},
                            {"/assets/app-1234abcd.js", "console.log(1)"},
                            {"/docs/index.html", "<p>docs</p>"}});
  return table;
}

TEST(LookUpAsset, FallsBackFromExactKeyToHtmlToFolderToEntryPage) {
  struct Case {
    std::string_view target;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html?lang=en#top", "/index.html"},
      {"/_shell.html", "/_shell.html"},
      {"/boot-error", "/boot-error.html"},
      {"/boot%2Derror.html", "/boot-error.html"},
      {"/assets/app-1234abcd.js", "/assets/app-1234abcd.js"},
      {"/assets/gone-00000000.js", "/index.html"},  // a stale module gets the page, not an error
      {"/threads/42/issues/", "/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/Index.html", "/index.html"},  // keys are case-sensitive: this is the fallback
      {"/%ff%fe", "/index.html"},      // not UTF-8: replaced, never refused
  };
  // For "/boot%2Derror.html" the escape decodes to "-" and the first candidate matches;
  // "/boot-error" needs the second, with ".html" added. "/threads/42/issues/" fails the first
  // three and ends at the entry page.
  for (const Case& c : cases) {
    EXPECT_EQ(LookUpAsset(Console().get(), c.target).key, std::string(c.key)) << c.target;
  }
  // The path reports what was asked for even though the key fell back: the lone bad byte has
  // become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(LookUpAsset(Console().get(), "/%ff").path, "\xEF\xBF\xBD");
}

TEST(AnswerAssetRequest, WithoutEntryPageNamesThePathNotFound) {
  // Has no "/index.html", so even the last fallback fails.
  const Table table({{"/boot-error.html", "<p>boot</p>"}});
  const AssetAnswer answer = AnswerAssetRequest(table.get(), "/threads/1?x", "", Counter);
  EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body, "asset not found: threads/1");
}

TEST(AnswerAssetRequest, DamagedStreamCountsAsMissing) {
  // "/page" finds nothing, "/page.html" exists but doesn't decompress, "/page/index.html" is
  // missing, and "/index.html" answers.
  const Table table({{"/index.html", "<p>entry</p>"}, {"/page.html", "damaged"}});
  EXPECT_THAT(AnswerAssetRequest(table.get(), "/page", "", Counter).body, HasSubstr("entry"));
  const Table only_damaged({{"/index.html", "damaged"}});
  EXPECT_EQ(AnswerAssetRequest(only_damaged.get(), "/", "", Counter).body,
            "asset not found: index.html");
}

TEST(AnswerAssetRequest, ScriptsAndStylesKeepTheirBytesAndType) {
  const AssetAnswer answer =
      AnswerAssetRequest(Console().get(), "/assets/app-1234abcd.js", "default-src 'self'", Counter);
  // A policy is passed in, yet a script must come back byte for byte: only HTML has one written
  // into it.
  EXPECT_EQ(answer.body, "console.log(1)");
  EXPECT_THAT(answer.content_type, StartsWith("text/javascript"));
}

// Has a style-src but no script-src, so the tests see both cases: an existing directive extended
// in place and a missing one added at the end.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

TEST(PolicePage, EntryPageGetsSelfScriptHashesAndItsOwnAndKeepsStyles) {
  // No placeholder in this page, so the hashes alone bring in script-src, and style-src keeps
  // 'unsafe-inline' without a nonce beside it.
  const PolicedPage page = PolicePage("<html><head></head><script>x</script></html>", kPolicy,
                                      {"'sha256-a'", "'sha256-b'", "'sha256-own'"}, Counter);
  EXPECT_EQ(page.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "script-src 'self' 'sha256-a' 'sha256-b' 'sha256-own'");
}

TEST(PolicePage, EachStylePlaceholderGetsItsOwnNonceInPageAndPolicy) {
  const std::string html = "<style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                           "\"></style><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                           "\"></style>";
  // Its own counter, since the expected texts name 7 and 8.
  std::uint64_t next = 7;
  const PolicedPage page = PolicePage(html, kPolicy, {}, [&] { return next++; });
  EXPECT_EQ(page.html, "<style nonce=\"7\"></style><style nonce=\"8\"></style>");
  // 'self' was already there and isn't repeated; the nonces follow the configured sources in page
  // order.
  EXPECT_EQ(page.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-7' 'nonce-8'; "
            "img-src 'self' data: blob:");
  EXPECT_THAT(page.policy, Not(HasSubstr("script-src")));  // nothing to admit
}

TEST(PolicePage, AddsSelfToAConfiguredScriptDirectiveThatLacksIt) {
  const std::string html = "<script src=\"https://cdn.example/x.js\" nonce=\"" +
                           std::string(kScriptNoncePlaceholder) + "\"></script>";
  // The mixed-case name must be recognised as script-src, or a second directive would appear. The
  // nonce is the largest 64-bit value, which a signed conversion would print as -1.
  const PolicedPage page = PolicePage(html, "Script-Src https://cdn.example", {},
                                      [] { return std::uint64_t{18446744073709551615u}; });
  EXPECT_EQ(page.policy, "script-src https://cdn.example 'self' 'nonce-18446744073709551615'");
  EXPECT_THAT(page.html, HasSubstr("nonce=\"18446744073709551615\""));
}

TEST(AnswerAssetRequest, TwoLoadsOfAPageCarryDifferentNonces) {
  const std::string page = "<html><head><title>t</title></head><style nonce=\"" +
                           std::string(kStyleNoncePlaceholder) + "\"></style></html>";
  const Table table({{"/index.html", page}});
  // Both answers come from the same table and target, so only the nonces can make them differ.
  const AssetAnswer first = AnswerAssetRequest(table.get(), "/", kPolicy, Counter);
  const AssetAnswer second = AnswerAssetRequest(table.get(), "/", kPolicy, Counter);
  EXPECT_NE(first.body, second.body);
  // The policy comes first in <head>, before anything it governs.
  EXPECT_THAT(first.body, StartsWith("<html><head><meta http-equiv=\"Content-Security-Policy\" "
                                     "content=\"default-src 'self'; style-src 'self' "
                                     "'unsafe-inline' 'nonce-"));
}

TEST(WithPolicyMeta, GivesAPageWithoutHeadOneAndEscapesThePolicy) {
  // The upper-case tag with an attribute is still found, and the new head goes right behind it.
  EXPECT_EQ(WithPolicyMeta("<!doctype html><HTML lang=pt><p>x</p>", "a \"b\" & c"),
            "<!doctype html><HTML lang=pt><head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"a &quot;b&quot; &amp; c\"></head><p>x</p>");
  // "<header>" comes first but must not be taken for the head.
  EXPECT_EQ(WithPolicyMeta("<header>no</header><head id=h></head>", "p"),
            "<header>no</header><head id=h><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"p\"></head>");
}

}  // namespace
}  // namespace ostrel::desktop
