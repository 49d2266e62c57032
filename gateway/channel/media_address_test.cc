#include "gateway/channel/media_address.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/core/errors.h"
#include "testing/support/must.h"

namespace ostrel::gateway {
namespace {

using test::Must;

TEST(MediaAddressTest, DataUrlsDecodeBase64AndPercentEscapes) {
  EXPECT_EQ(ToString(Must(DecodeDataURL("data:image/png;base64,aGk="))), "hi");
  EXPECT_EQ(ToString(Must(DecodeDataURL("data:image/png;base64,aG\r\nk="))), "hi");
  EXPECT_EQ(ToString(Must(DecodeDataURL("data:text/plain,a+b%2Cc%41"))), "a b,cA");
}

// What the check lets through is exactly what the live channel can fetch or decode, so a send
// refused for its address has sent nothing, and one let through fails no later for it.
TEST(MediaAddressTest, TheCheckTakesWhatCanBeFetchedOrDecoded) {
  std::string long_base64;
  for (int i = 0; i < 5000; ++i) long_base64 += "aGk=";  // padding in the middle
  std::string long_valid(8192, 'A');
  long_valid += "aGk=";
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/a.png", true},
      {"HTTPS://EXAMPLE.COM/A.JPG", true},
      {"https://example.com", true},
      {"data:image/png;base64,aGk=", true},
      {"DATA:image/png;base64,aGk=", true},  // a scheme in any case
      {"Data:text/plain,x", true},
      {"data:text/plain,hello%20world", true},
      {"data:," + std::string(10, 'x'), true},
      {"data:image/png;base64," + long_valid, true},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"gopher://127.0.0.1/x", false},
      {"http:///a.png", false},
      {"https:example.com", false},
      // No media at all.
      {"data:,", false},
      {"data:image/png;base64,", false},
      {"data:image/png;base64,\r\n", false},
      {"DATA:,", false},
      {"data:image/png;base64;aGk=", false},
      {"data:image/png;base64,not base64!", false},
      {"data:image/png;base64,aGk", false},
      {"data:image/png;base64,aGl=", false},  // bits beyond the last byte
      {"data:image/png;base64," + long_base64, false},
      {"data:text/plain,100%", false},
      {"data:text/plain,%zz", false},
  };
  for (const Case& each : cases) {
    const std::string shown = each.address.substr(0, 48);
    const Result<void> checked = CheckMediaAddress(each.address);
    EXPECT_EQ(checked.has_value(), each.valid) << shown;
    if (!checked) {
      const AppError* error = FindAppError(checked.error());
      ASSERT_NE(error, nullptr) << shown;
      EXPECT_EQ(error->code, "INVALID_MEDIA_URL");
      EXPECT_TRUE(error->message.starts_with("invalid media URL: ")) << error->message;
    }
    if (IsDataURL(each.address)) {
      EXPECT_EQ(DecodeDataURL(each.address).has_value(), each.valid) << shown;
    }
  }
}

}  // namespace
}  // namespace ostrel::gateway
