/*
 * Compares whole rewritten pages with fixed expected text, so a stray change to bytes outside the
 * added attributes fails too. Together the cases cover tags that are rewritten, tags that pass
 * unchanged and names that only resemble a tag.
 */
#include "desktop/shell/packer/page_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/shell/asset_table.h"

namespace ostrel::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HashSource, IsTheBase64OfTheSha256InQuotes) {
  EXPECT_EQ(HashSource("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(RewritePage, HashesInlineScriptsExactlyAndMarksStylesAndRemoteScripts) {
  const RewrittenPage page = RewritePage(
      "<!doctype html><head><STYLE media=all>p{}</STYLE>"
      "<script type=module src=\"/assets/app.js\"></script>"
      "<script src=https://cdn.example/a.js></script>"
      "<!-- <style>not markup</style> -->"
      "<script>\n  go();\n</script><p>x</p>");
  EXPECT_EQ(page.html,
            "<!doctype html><head><STYLE nonce=\"__OSTREL_STYLE_NONCE__\" media=all>p{}</STYLE>"
            "<script type=module src=\"/assets/app.js\"></script>"
            "<script nonce=\"__OSTREL_SCRIPT_NONCE__\" src=https://cdn.example/a.js></script>"
            "<!-- <style>not markup</style> -->"
            "<script>\n  go();\n</script><p>x</p>");
  // Only the inline script is hashed, with the newlines and spaces around go(); the two scripts
  // with a src add nothing.
  EXPECT_THAT(page.inline_script_hashes,
              ElementsAre("'sha256-bMJjpehY8EHYTEPyRlK8345NPB2b9eh4N0kqsRPiDq4='"));
}

TEST(RewritePage, ScriptTextIsNeverReadAsMarkup) {
  // The "<style>" in the string is skipped with the script's text, and "<styles>" fails on the
  // letter after the name.
  const RewrittenPage page = RewritePage("<script>var s = '<style>';</script><styles></styles>");
  EXPECT_EQ(page.html, "<script>var s = '<style>';</script><styles></styles>");
  EXPECT_EQ(page.inline_script_hashes.size(), 1u);
}

TEST(RewritePage, LeavesAPageWithoutScriptsOrStylesAlone) {
  // The last "<script" has no character after its name, so it does not count as a tag.
  const RewrittenPage page = RewritePage("<p>plain <scripture></p><script");
  EXPECT_EQ(page.html, "<p>plain <scripture></p><script");
  EXPECT_THAT(page.inline_script_hashes, IsEmpty());
}

}  // namespace
}  // namespace ostrel::desktop
